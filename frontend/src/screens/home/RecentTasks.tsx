import { useCallback, useEffect, useState } from 'react';
import { useBridge } from '../../bridge';
import { useAgentContext } from '../../state/agentContextSync';
import { errorText } from '../../api/errors';
import { useNotices } from '../../state/notices';
import { useGateCheck } from '../../state/session';

export interface WorkbenchTaskRecord {
  task_id: string;
  task_dir: string;
  title: string;
  created_at: number;
  updated_at: number;
}

/** One job the agent gave, with the draft it wrote or is to write. */
export interface AiEditingJobLine {
  job_id: string;
  status: string;
  draft_name: string;
  draft_dir: string;
  error: string | null;
  created_at: number;
  finished_at: number | null;
}

const JOB_STATES: Record<string, string> = {
  queued: '排队中',
  running: '生成中',
  succeeded: '已生成',
  failed: '失败',
  interrupted: '已中断',
  cancelled: '已取消',
};

export function jobStateText(status: string): string {
  return JOB_STATES[status] ?? status;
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
  const [jobs, setJobs] = useState<AiEditingJobLine[]>([]);
  const [jobsError, setJobsError] = useState('');
  const [loading, setLoading] = useState(false);

  const refresh = useCallback(async () => {
    setLoading(true);
    const [taskList, jobList] = await Promise.allSettled([
      bridge.invoke<WorkbenchTaskRecord[]>('list_recent_workbench_tasks', { limit: 5 }),
      bridge.invoke<AiEditingJobLine[]>('list_recent_ai_editing_jobs', { limit: 10 }),
    ]);
    setTasks(taskList.status === 'fulfilled' && Array.isArray(taskList.value) ? taskList.value : []);
    setJobs(jobList.status === 'fulfilled' && Array.isArray(jobList.value) ? jobList.value : []);
    setJobsError(jobList.status === 'rejected' ? errorText(jobList.reason) : '');
    setLoading(false);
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
      {jobsError ? <p className="home-recent-empty">{jobsError}</p> : null}
      {jobs.length === 0 && tasks.length === 0 ? <p className="home-recent-empty">暂无 AI 剪辑记录</p> : null}
      {jobs.length > 0 ? (
        <ul className="home-recent-list" aria-label="AI 剪辑任务">
          {jobs.map((job) => (
            <li key={job.job_id} aria-label={job.draft_name || '未命名草稿'}>
              <div className="home-recent-job">
                <span className="home-recent-title" title={job.draft_name}>
                  {job.draft_name || '未命名草稿'}
                </span>
                {job.draft_dir ? (
                  <span className="home-recent-path" title={job.draft_dir}>
                    {job.draft_dir}
                  </span>
                ) : null}
                {job.error ? <span className="home-recent-error">{job.error}</span> : null}
              </div>
              <span className={`pill job-${job.status}`}>{jobStateText(job.status)}</span>
              <span className="home-recent-time">{recentTaskTime((job.finished_at ?? job.created_at) / 1_000_000)}</span>
            </li>
          ))}
        </ul>
      ) : null}
      {tasks.length > 0 ? (
        <>
          <h3 className="home-recent-heading">工作台审核</h3>
          <ul className="home-recent-list" aria-label="工作台任务">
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
        </>
      ) : null}
    </section>
  );
}
