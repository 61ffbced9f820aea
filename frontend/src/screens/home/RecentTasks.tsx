import { useCallback, useEffect, useState } from 'react';
import { useBridge } from '../../bridge';
import { useAgentContext } from '../../state/agentContextSync';
import { useNotices } from '../../state/notices';
import { useGateCheck } from '../../state/session';

export interface WorkbenchTaskRecord {
  task_id: string;
  task_dir: string;
  title: string;
  created_at: number;
  updated_at: number;
}

/** Where the local agent API listens unless the client was started on another port. */
const AGENT_API_PORT = 17651;

const two = (n: number) => String(n).padStart(2, '0');

/** Month-day hour:minute in local time; nothing for a time that is not one. */
export function recentTaskTime(seconds: number): string {
  const date = new Date(seconds * 1000);
  if (!Number.isFinite(seconds) || Number.isNaN(date.getTime())) return '';
  return `${two(date.getMonth() + 1)}-${two(date.getDate())} ${two(date.getHours())}:${two(date.getMinutes())}`;
}

export function workbenchTaskUrl(taskId: string, port = AGENT_API_PORT): string {
  return `http://127.0.0.1:${port}/tarvo/${encodeURIComponent(taskId)}`;
}

/** The last workbench tasks, each opened in the system browser on the local agent API. */
export function RecentTasks() {
  const bridge = useBridge();
  const { showError } = useNotices();
  const gateCheck = useGateCheck();
  // The port the client really serves on (TARVO_AGENT_API_PORT may move it).
  const { snapshot } = useAgentContext();
  const port = typeof snapshot?.port === 'number' ? snapshot.port : AGENT_API_PORT;
  const [tasks, setTasks] = useState<WorkbenchTaskRecord[]>([]);
  const [loading, setLoading] = useState(false);

  const refresh = useCallback(async () => {
    setLoading(true);
    try {
      const list = await bridge.invoke<WorkbenchTaskRecord[]>('list_recent_workbench_tasks', { limit: 5 });
      setTasks(Array.isArray(list) ? list : []);
    } catch {
      setTasks([]);
    } finally {
      setLoading(false);
    }
  }, [bridge]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  return (
    <section className="card home-recent">
      <div className="card-header">
        <h2>AI 剪辑记录</h2>
        <button type="button" className="button" aria-label="刷新最近记录" disabled={loading} onClick={() => void refresh()}>
          {loading ? '刷新中' : '刷新'}
        </button>
      </div>
      {tasks.length === 0 ? (
        <p className="home-recent-empty">暂无 AI 剪辑记录</p>
      ) : (
        <ul className="home-recent-list">
          {tasks.map((task) => (
            <li key={task.task_id}>
              <span className="home-recent-title" title={task.title}>
                {task.title}
              </span>
              <span className="home-recent-time">{recentTaskTime(task.updated_at)}</span>
              <button
                type="button"
                className="button"
                onClick={() => {
                  if (gateCheck()) bridge.opener.openUrl(workbenchTaskUrl(task.task_id, port)).catch(showError);
                }}
              >
                打开
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
