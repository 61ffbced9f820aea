import { useState, type ReactNode } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { readMirroredSetting } from '../../state/clientSettings';
import { useNotices } from '../../state/notices';
import { droppedImportPaths, useDropZone } from './dropZone';
import { reportFolder, templateTestInput, type TemplateTestType } from './model';

export interface PackResult {
  ok?: boolean;
  zip_path?: string | null;
  message?: string | null;
  missing_resources?: string[];
  copied_resource_count?: number;
  resource_ref_count?: number;
}

export interface TestResult {
  ok?: boolean;
  message?: string | null;
  template_slug?: string | null;
  counts?: Record<string, unknown>;
  draft_dir?: string | null;
  template_dir?: string | null;
  report_file?: string | null;
  /** The paths the test draft could not find, so the user knows which file to fix. */
  missing_resources?: string[];
}

/** What lives for the page's life: the fields and the last results. */
export interface TemplateToolState {
  templateType: TemplateTestType;
  zipPath: string;
  materialDir: string;
  mp4File: string;
  srtFile: string;
  packDir: string;
  pack: PackResult | null;
  test: TestResult | null;
}

export const INITIAL_TEMPLATE_TOOL: TemplateToolState = {
  templateType: 'hot_template',
  zipPath: '',
  materialDir: '',
  mp4File: '',
  srtFile: '',
  packDir: '',
  pack: null,
  test: null,
};

const SHOWN_MISSING = 12;

/** "缺失资源 <n> 个：" with the first twelve paths and how many more there are. */
function MissingResources({ paths }: { paths: string[] }) {
  return (
    <div>
      <span>{`缺失资源 ${paths.length} 个：`}</span>
      <ul>
        {paths.slice(0, SHOWN_MISSING).map((item) => (
          <li key={item}>{item}</li>
        ))}
      </ul>
      {paths.length > SHOWN_MISSING ? <span>{`还有 ${paths.length - SHOWN_MISSING} 个未显示`}</span> : null}
    </div>
  );
}

function count(counts: Record<string, unknown> | undefined, key: string): number | undefined {
  const value = counts?.[key];
  return typeof value === 'number' ? value : undefined;
}

function DropZone({ title, line, onPaths, children }: { title: string; line: string; onPaths(paths: string[]): void; children?: ReactNode }) {
  const { zoneProps } = useDropZone((data) => onPaths(droppedImportPaths(data)));
  return (
    <div {...zoneProps} data-testid={`drop-${title}`}>
      <strong>{title}</strong>
      <span>{line}</span>
      {children}
    </div>
  );
}

export function TemplateTestDialog({
  tool,
  onToolChange,
  onClose,
}: {
  tool: TemplateToolState;
  onToolChange(next: TemplateToolState): void;
  onClose(): void;
}) {
  const bridge = useBridge();
  const { showError, showNotice, clearError } = useNotices();
  const [packing, setPacking] = useState(false);
  const [testing, setTesting] = useState(false);
  const draftOutputDir = readMirroredSetting('korrindo.draftOutputDir').trim();
  const hot = tool.templateType === 'hot_template';
  const set = (patch: Partial<TemplateToolState>) => onToolChange({ ...tool, ...patch });

  const pack = async () => {
    const presetDir = tool.packDir.trim();
    if (!presetDir) {
      showError('请先拖入或填写模板文件夹目录。');
      return;
    }
    setPacking(true);
    clearError();
    try {
      const reply = await bridge.invoke<PackResult>('pack_template_folder', { input: { presetDir } });
      onToolChange({ ...tool, pack: reply, zipPath: reply?.zip_path || tool.zipPath });
      showNotice(reply?.message || '模板 zip 已生成。');
    } catch (err) {
      showError(err);
    } finally {
      setPacking(false);
    }
  };

  const runTest = async () => {
    const checked = templateTestInput({ ...tool, draftOutputDir });
    if ('error' in checked) {
      showError(checked.error);
      return;
    }
    setTesting(true);
    clearError();
    try {
      const reply = await bridge.invoke<TestResult>('test_template_zip', { input: checked.input });
      set({ test: reply });
      showNotice('测试草稿已生成，请打开剪映查看实际效果。');
    } catch (err) {
      showError(err);
    } finally {
      setTesting(false);
    }
  };

  const dropTemplate = (paths: string[]) => {
    const first = paths[0];
    if (!first) return;
    const patch: Partial<TemplateToolState> = { zipPath: first, pack: null, test: null };
    if (!first.toLowerCase().endsWith('.zip')) patch.packDir = first;
    set(patch);
  };

  const open = (path: string | null | undefined) => {
    if (!path) return;
    bridge.invoke('open_local_folder', { path }).catch(showError);
  };

  const missing = tool.pack?.missing_resources ?? [];
  const test = tool.test;
  const counts = test?.counts;

  return (
    <Modal title="模板测试工具" subtitle="生成剪映测试草稿，打开剪映查看效果" onClose={onClose} closeLabel="关闭设置" className="template-tool">
      <section className="tool-panel" aria-label="模板文件夹打包">
        <h3>模板文件夹打包</h3>
        <p>拖入预设文件夹，会在原目录旁边生成同名 zip。</p>
        <DropZone
          title="拖入模板文件夹"
          line="会自动解析 draft_content.json 中引用的 Resources 并一起打包。"
          onPaths={(paths) => paths[0] && set({ packDir: paths[0] })}
        />
        <div className="dir-row">
          <input className="text-input"
            type="text"
            aria-label="模板文件夹"
            placeholder="/home/user/剪映/Presets/我的模板"
            value={tool.packDir}
            onChange={(event) => set({ packDir: event.target.value })}
          />
          <button type="button" className="button" disabled={packing} onClick={() => void pack()}>
            {packing ? '正在打包...' : '生成 zip'}
          </button>
        </div>
        {tool.pack ? (
          <div className="result-row" role="status" aria-label="打包结果">
            <strong>{tool.pack.ok ? 'zip 已生成' : 'zip 已生成但有资源缺失'}</strong>
            <span>{tool.pack.zip_path || tool.pack.message}</span>
            {missing.length > 0 ? (
              <MissingResources paths={missing} />
            ) : (
              <span>{`已复制资源 ${tool.pack.copied_resource_count ?? 0} / 引用资源 ${tool.pack.resource_ref_count ?? 0}`}</span>
            )}
            <span className={tool.pack.ok ? 'pill on' : 'pill warn'}>{tool.pack.ok ? '成功' : '检查'}</span>
          </div>
        ) : null}
      </section>

      <section className="tool-panel" aria-label="模板测试">
        <div className="segmented" role="group" aria-label="模板类型">
          {(
            [
              ['hot_template', '爆款模板'],
              ['video_template', '视频模板'],
            ] as const
          ).map(([type, label]) => (
            <button className="button" key={type} type="button" aria-pressed={tool.templateType === type} onClick={() => set({ templateType: type })}>
              {label}
            </button>
          ))}
        </div>
        <DropZone
          title="拖入模板 zip 或模板文件夹"
          line="zip 会自动解压；已下载模板文件夹会直接调用 Python core 生成剪映测试草稿。"
          onPaths={dropTemplate}
        />
        <input className="text-input"
          type="text"
          aria-label="测试模板路径"
          placeholder="模板 zip 或模板文件夹完整路径"
          value={tool.zipPath}
          onChange={(event) => set({ zipPath: event.target.value })}
        />
        {hot ? (
          <input className="text-input"
            type="text"
            aria-label="素材文件夹"
            placeholder="素材文件夹目录；爆款模板测试需提供替换素材"
            value={tool.materialDir}
            onChange={(event) => set({ materialDir: event.target.value })}
          />
        ) : (
          <>
            <input className="text-input"
              type="text"
              aria-label="测试视频 MP4"
              placeholder="/home/user/测试素材/test.mp4"
              value={tool.mp4File}
              onChange={(event) => set({ mp4File: event.target.value })}
            />
            <input className="text-input"
              type="text"
              aria-label="测试字幕 SRT"
              placeholder="/home/user/测试素材/test.srt"
              value={tool.srtFile}
              onChange={(event) => set({ srtFile: event.target.value })}
            />
          </>
        )}
        <div className="dialog-row">
          <strong>草稿目录</strong>
          <span className="path-text">{draftOutputDir || '未设置，请先到剪映路径设置中填写'}</span>
        </div>
        <button type="button" className="button primary" disabled={testing} onClick={() => void runTest()}>
          {testing ? '正在生成...' : '生成测试草稿'}
        </button>
        {test ? (
          <div className="result-row" role="status" aria-label="测试结果">
            <strong>{test.ok ? '测试草稿已生成' : '测试未通过'}</strong>
            <span>{test.message || '请打开剪映查看实际模板效果。'}</span>
            <span>{test.template_slug || '模板'}</span>
            <dl className="test-figures">
              <dt>文字位</dt>
              <dd>{count(counts, 'text_slot_count') ?? count(counts, 'title_slot_count') ?? 0}</dd>
              <dt>素材位</dt>
              <dd>{count(counts, 'media_slot_count') ?? 0}</dd>
              <dt>字幕样式</dt>
              <dd>{count(counts, 'subtitle_style_count') ?? 0}</dd>
              <dt>资源缺失</dt>
              <dd>{count(counts, 'resource_missing_count') ?? 0}</dd>
              {hot ? (
                <>
                  <dt>素材池</dt>
                  <dd>{`${count(counts, 'source_material_count') ?? 0}${counts?.material_reused === true ? ' 复用' : ''}`}</dd>
                </>
              ) : null}
            </dl>
            {test.missing_resources && test.missing_resources.length > 0 ? (
              <MissingResources paths={test.missing_resources} />
            ) : null}
            <div className="button-row">
              <button type="button" className="button" disabled={!test.draft_dir} onClick={() => open(test.draft_dir)}>
                打开草稿目录
              </button>
              <button type="button" className="button" disabled={!test.template_dir} onClick={() => open(test.template_dir)}>
                打开模板目录
              </button>
              <button
                type="button"
                className="button"
                disabled={!test.report_file || !reportFolder(test.report_file)}
                onClick={() => open(reportFolder(test.report_file ?? ''))}
              >
                打开报告目录
              </button>
            </div>
          </div>
        ) : null}
      </section>
    </Modal>
  );
}
