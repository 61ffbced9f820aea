import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { renderApp } from '../../test/renderApp';

const DATA_ROOT = '/data/com.korrindo.rivano';

function setup() {
  const bridge = createFakeBridge();
  bridge.handle('get_cache_dir', DATA_ROOT);
  bridge.handle('clear_cache', '已清理 12.0 MB');
  renderApp(bridge);
  return { bridge, user: userEvent.setup() };
}

async function openCacheDialog(user: ReturnType<typeof userEvent.setup>) {
  const main = within(screen.getByRole('main'));
  if (main.queryByRole('button', { name: '展开' })) await user.click(main.getByRole('button', { name: '展开' }));
  const row = main.getByText('缓存与临时文件').closest('.tool-row') as HTMLElement;
  await user.click(within(row).getByRole('button', { name: '设置' }));
  return screen.getByRole('dialog', { name: '缓存与临时文件' });
}

const ticked = (dialog: HTMLElement) =>
  within(dialog)
    .getAllByRole('checkbox')
    .map((box) => `${(box as HTMLInputElement).checked ? '✓' : '·'} ${box.closest('label')!.textContent}`);

describe('cache dialog', () => {
  it('opens with the safe items ticked, resetting earlier choices each time', async () => {
    const { user } = setup();
    let dialog = await openCacheDialog(user);
    expect(within(dialog).getByText(DATA_ROOT)).toBeTruthy();
    const defaults = [
      '✓ 更新安装包',
      '✓ 预设下载和导入临时文件',
      '✓ AI 运行环境下载包',
      '✓ 模板测试临时文件',
      '✓ Agent 临时请求记录',
      '✓ Agent 上下文索引',
      '· 最近工作台记录',
      '· 备份文件',
    ];
    expect(ticked(dialog)).toEqual(defaults);
    await user.click(within(dialog).getByLabelText('备份文件'));
    await user.click(within(dialog).getByLabelText('更新安装包'));
    await user.click(within(dialog).getByRole('button', { name: '关闭设置' }));
    expect(screen.queryByRole('dialog')).toBeNull();

    dialog = await openCacheDialog(user);
    expect(ticked(dialog)).toEqual(defaults);
  });

  it('cannot prepare a clean-up with nothing ticked', async () => {
    const { user } = setup();
    const dialog = await openCacheDialog(user);
    const prepare = within(dialog).getByRole('button', { name: '准备清理' }) as HTMLButtonElement;
    for (const box of within(dialog).getAllByRole('checkbox') as HTMLInputElement[]) {
      if (box.checked) await user.click(box);
    }
    expect(prepare.disabled).toBe(true);
    await user.click(within(dialog).getByLabelText('备份文件'));
    expect(prepare.disabled).toBe(false);
  });

  it('clears with all eight options, shows the answer and reads the data root again', async () => {
    const { bridge, user } = setup();
    const dialog = await openCacheDialog(user);
    await user.click(within(dialog).getByLabelText('最近工作台记录'));
    await user.click(within(dialog).getByRole('button', { name: '准备清理' }));
    const confirm = screen.getByRole('dialog', { name: '清理缓存与临时文件？' });
    expect(confirm.textContent).toContain(
      '将按你在“缓存与临时文件”中勾选的项目进行清理，不会删除模板、素材库、运行环境本体和剪映草稿。',
    );
    const readsBefore = bridge.callsOf('get_cache_dir').length;
    await user.click(within(confirm).getByRole('button', { name: '确认清理' }));

    expect(await screen.findByText('已清理 12.0 MB')).toBeTruthy();
    expect(bridge.callsOf('clear_cache')).toEqual([
      {
        options: {
          update_packages: true,
          preset_temp_files: true,
          runtime_downloads: true,
          template_tests: true,
          ai_editing_requests: true,
          agent_context: true,
          workbench_records: true,
          backups: false,
        },
      },
    ]);
    await waitFor(() => expect(bridge.callsOf('get_cache_dir').length).toBe(readsBefore + 1));
    expect(screen.queryByRole('dialog', { name: '清理缓存与临时文件？' })).toBeNull();
  });

  it.each([
    [true, ['clear_cache', 'get_sucai_db_status', 'save_agent_context_file', 'get_cache_dir']],
    [false, ['clear_cache', 'get_cache_dir']],
  ])('with the agent context ticked=%s, writes agent-context.json again before the answer shows', async (agentContext, order) => {
    localStorage.setItem('korrindo.draftOutputDir', ' /drafts ');
    localStorage.setItem('korrindo.customPresetDir', '/presets');
    localStorage.setItem('korrindo.videoEditingSettings', JSON.stringify({ materialVideoHeadTrimMs: 2000 }));
    const { bridge, user } = setup();
    let answerShownDuringWrite: boolean | undefined;
    bridge.handle('save_agent_context_file', () => {
      answerShownDuringWrite = screen.queryByText('已清理 12.0 MB') !== null;
      return { ok: true, agent_context_file: `${DATA_ROOT}/agent-context.json` };
    });
    const dialog = await openCacheDialog(user);
    if (!agentContext) await user.click(within(dialog).getByLabelText('Agent 上下文索引'));
    await user.click(within(dialog).getByRole('button', { name: '准备清理' }));
    const before = bridge.calls.length;
    await user.click(within(screen.getByRole('dialog', { name: '清理缓存与临时文件？' })).getByRole('button', { name: '确认清理' }));
    await screen.findByText('已清理 12.0 MB');
    await waitFor(() => expect(bridge.calls.slice(before).map((call) => call.name)).toEqual(order));
    if (!agentContext) return;
    expect(answerShownDuringWrite).toBe(false);
    // The page also writes the file once at start; the clean-up's write is the last one.
    expect(bridge.callsOf('save_agent_context_file').slice(-1)).toEqual([
      {
        input: {
          preset_dir: '/presets',
          draft_output_dir: '/drafts',
          hot_template_skill_version: '0.1.28',
          video_template_skill_version: '0.2.41',
          video_editing_settings: {
            fragment_import_mode: 'compound',
            source_trim: {
              video_head_ms: 2000,
              apply_to: 'matched_broll_video',
              note: '仅用于匹配到的 B-roll 视频素材，不影响主视频、口播 A-roll 和图片素材。',
            },
          },
          third_party_apis: [],
          sucai_context: null,
        },
      },
    ]);
  });

  it('still shows the answer when agent-context.json cannot be written again', async () => {
    const { bridge, user } = setup();
    bridge.fail('save_agent_context_file', '创建 Agent 索引目录失败：Permission denied (os error 13)');
    const dialog = await openCacheDialog(user);
    await user.click(within(dialog).getByRole('button', { name: '准备清理' }));
    const writesBefore = bridge.callsOf('save_agent_context_file').length;
    await user.click(screen.getByRole('button', { name: '确认清理' }));
    expect(await screen.findByText('已清理 12.0 MB')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(bridge.callsOf('save_agent_context_file')).toHaveLength(writesBefore + 1);
  });

  it('shows a failed clean-up as its text and keeps the confirmation', async () => {
    const { bridge, user } = setup();
    bridge.fail('clear_cache', '缓存目录被占用');
    const dialog = await openCacheDialog(user);
    await user.click(within(dialog).getByRole('button', { name: '准备清理' }));
    await user.click(screen.getByRole('button', { name: '确认清理' }));
    expect((await screen.findByRole('alert')).textContent).toBe('缓存目录被占用');
    expect(screen.getByRole('dialog', { name: '清理缓存与临时文件？' })).toBeTruthy();
  });

  it('opens the data folder it just looked up, and shows why it could not', async () => {
    const { bridge, user } = setup();
    const dialog = await openCacheDialog(user);
    await user.click(within(dialog).getByRole('button', { name: '打开目录' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Command open_local_folder not found');
    expect(bridge.callsOf('open_local_folder')).toEqual([{ path: DATA_ROOT }]);
  });
});
