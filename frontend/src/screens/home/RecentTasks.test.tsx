import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { renderApp } from '../../test/renderApp';
import { PageRegistry } from '../../shell/pages';
import { HomeScreen } from './HomeScreen';
import { recentTaskTime } from './RecentTasks';

function setup() {
  const bridge = createFakeBridge();
  const pages = new PageRegistry();
  pages.register('home', HomeScreen);
  return { bridge, render: () => renderApp(bridge, pages), user: userEvent.setup() };
}

const section = () => screen.getByRole('heading', { name: 'AI 剪辑记录' }).closest('section')!;

describe('recent workbench tasks on the home page', () => {
  it('lists the last tasks and opens one in the browser on the local agent API', async () => {
    const { bridge, render, user } = setup();
    const updated = new Date(2026, 2, 7, 9, 5).getTime() / 1000;
    bridge.handle('list_recent_workbench_tasks', [
      { task_id: 'my task/1', task_dir: '/t/My Task', title: 'My Task', created_at: 1, updated_at: updated },
      { task_id: 'b', task_dir: '/t/b', title: 'b', created_at: 0, updated_at: 0 },
    ]);
    render();
    const row = (await within(section()).findByText('My Task')).closest('li')!;
    expect(within(row).getByText('03-07 09:05')).toBeTruthy();
    expect(within(row).getByTitle('My Task')).toBeTruthy();
    expect(bridge.callsOf('list_recent_workbench_tasks')).toEqual([{ limit: 5 }]);

    await user.click(within(row).getByRole('button', { name: '打开' }));
    await waitFor(() =>
      expect(bridge.callsOf('plugin:opener|open_url')).toEqual([{ url: 'http://127.0.0.1:17651/tarvo/my%20task%2F1' }]),
    );
  });

  it('opens a task on the port the client really serves the local agent API on', async () => {
    const { bridge, render, user } = setup();
    bridge.handle('get_agent_api_context', { port: 18765 });
    bridge.handle('list_recent_workbench_tasks', [{ task_id: 't1', task_dir: '/t/one', title: 'one', created_at: 0, updated_at: 5 }]);
    render();
    const row = (await within(section()).findByText('one')).closest('li')!;
    await waitFor(() => expect(bridge.callsOf('get_agent_api_context').length).toBeGreaterThan(0));
    await act(async () => {});
    await user.click(within(row).getByRole('button', { name: '打开' }));
    await waitFor(() => expect(bridge.callsOf('plugin:opener|open_url')).toEqual([{ url: 'http://127.0.0.1:18765/tarvo/t1' }]));
  });

  it('shows an empty list when the command fails, and refreshes on demand', async () => {
    const { bridge, render, user } = setup();
    bridge.fail('list_recent_workbench_tasks', '解析剪辑工作台记录失败：bad');
    render();
    await waitFor(() => expect(within(section()).getByText('暂无 AI 剪辑记录')).toBeTruthy());
    bridge.handle('list_recent_workbench_tasks', [{ task_id: 'x', task_dir: '/x', title: 'x', created_at: 0, updated_at: 60 }]);
    await user.click(within(section()).getByRole('button', { name: '刷新最近记录' }));
    expect(await within(section()).findByText('x')).toBeTruthy();
    expect(bridge.callsOf('list_recent_workbench_tasks')).toHaveLength(2);
  });

  it('lists every job with its draft, its state and where the draft is', async () => {
    const { bridge, render } = setup();
    const at = new Date(2026, 2, 7, 9, 5).getTime() * 1000;
    bridge.handle('list_recent_ai_editing_jobs', [
      { job_id: 'j2', status: 'running', draft_name: '口播二', draft_dir: '', error: null, created_at: at, finished_at: null },
      { job_id: 'j1', status: 'succeeded', draft_name: '口播一', draft_dir: '/d/口播一', error: null, created_at: 0, finished_at: at },
      { job_id: 'j0', status: 'failed', draft_name: '', draft_dir: '', error: '素材不存在', created_at: at, finished_at: at },
    ]);
    render();
    const list = await within(section()).findByRole('list', { name: 'AI 剪辑任务' });
    const rows = within(list).getAllByRole('listitem');
    expect(rows.map((row) => row.getAttribute('aria-label'))).toEqual(['口播二', '口播一', '未命名草稿']);
    expect(within(rows[0]).getByText('生成中')).toBeTruthy();
    expect(within(rows[1]).getByText('已生成')).toBeTruthy();
    expect(within(rows[1]).getByText('/d/口播一')).toBeTruthy();
    expect(within(rows[1]).getByText('03-07 09:05')).toBeTruthy();
    expect(within(rows[2]).getByText('失败')).toBeTruthy();
    expect(within(rows[2]).getByText('素材不存在')).toBeTruthy();
    expect(bridge.callsOf('list_recent_ai_editing_jobs')).toEqual([{ limit: 10 }]);
  });

  it('writes nothing for a time that is not one', () => {
    expect(recentTaskTime(Number.NaN)).toBe('');
    expect(recentTaskTime(1e20)).toBe('');
  });
});
