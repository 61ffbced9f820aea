import { useState, type DragEvent } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { readMirroredSetting } from '../../state/clientSettings';
import { useNotices } from '../../state/notices';
import { droppedPaths } from '../sucai/model';
import {
  folderOf,
  packDetail,
  readPackReply,
  readTestReply,
  testFieldsError,
  testInput,
  type PackReply,
  type TemplateKind,
  type TestReply,
} from './model';
import './templateTest.css';

function pathsOf(event: DragEvent): string[] {
  event.preventDefault();
  const data = event.dataTransfer;
  const files = Array.from(data.files ?? []) as unknown as { path?: string }[];
  return droppedPaths(files, data.getData('text/uri-list'), data.getData('text/plain'));
}

export function TemplateTestDialog({ onClose }: { onClose(): void }) {
  const bridge = useBridge();
  const { showError, showNotice } = useNotices();
  const draftsDir = readMirroredSetting('korrindo.draftOutputDir').trim();
  const [packFolder, setPackFolder] = useState('');
  const [packing, setPacking] = useState(false);
  const [packResult, setPackResult] = useState<PackReply | null>(null);
  const [kind, setKind] = useState<TemplateKind>('hot_template');
  const [testPath, setTestPath] = useState('');
  const [materialDir, setMaterialDir] = useState('');
  const [mp4, setMp4] = useState('');
  const [srt, setSrt] = useState('');
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<TestReply | null>(null);

  const pack = async () => {
    const folder = packFolder.trim();
    if (!folder) {
      showError('请先拖入或填写模板文件夹目录。');
      return;
    }
    setPacking(true);
    try {
      const reply = readPackReply(await bridge.invoke('pack_template_folder', { input: { presetDir: folder } }));
      setPackResult(reply);
      if (reply.zipPath) setTestPath(reply.zipPath);
      showNotice(reply.message || '模板 zip 已生成。');
    } catch (err) {
      showError(err);
    } finally {
      setPacking(false);
    }
  };

  const takeTestDrop = (event: DragEvent) => {
    const [first] = pathsOf(event);
    if (!first) return;
    setTestPath(first);
    if (!first.toLowerCase().endsWith('.zip')) setPackFolder(first);
    setPackResult(null);
    setTestResult(null);
  };

  const runTest = async () => {
    const fields = { kind, testPath, draftsDir, materialDir, mp4, srt };
    const problem = testFieldsError(fields);
    if (problem) {
      showError(problem);
      return;
    }
    setTesting(true);
    try {
      const reply = readTestReply(await bridge.invoke('test_template_zip', { input: testInput(fields) }));
      setTestResult(reply);
      showNotice('测试草稿已生成，请打开剪映查看实际效果。');
    } catch (err) {
      showError(err);
    } finally {
      setTesting(false);
    }
  };

  const openFolder = (path: string) => {
    bridge.invoke('open_local_folder', { path }).catch(showError);
  };

  return (
    <Modal title="模板测试工具" subtitle="生成剪映测试草稿，打开剪映查看效果" onClose={onClose} className="template-test-dialog">
      <section className="tt-panel" aria-label="模板文件夹打包">
        <h3>模板文件夹打包</h3>
        <p>拖入预设文件夹，会在原目录旁边生成同名 zip。</p>
        <div
          className="tt-drop"
          onDragOver={(event) => event.preventDefault()}
          onDrop={(event) => {
            const [first] = pathsOf(event);
            if (first) setPackFolder(first);
          }}
        >
          <strong>拖入模板文件夹</strong>
          <span>会自动解析 draft_content.json 中引用的 Resources 并一起打包。</span>
        </div>
        <div className="tt-row">
          <input
            aria-label="模板文件夹"
            value={packFolder}
            placeholder="例如 D:\剪映预设\Combination\Presets\旅行模板"
            onChange={(event) => setPackFolder(event.target.value)}
          />
          <button type="button" className="button" disabled={packing} onClick={() => void pack()}>
            {packing ? '正在打包...' : '生成 zip'}
          </button>
        </div>
        {packResult ? (
          <div className="tt-result" role="status" aria-label="打包结果">
            <div className="tt-result-head">
              <strong>{packResult.ok ? 'zip 已生成' : 'zip 已生成但有资源缺失'}</strong>
              <span className={packResult.ok ? 'pill on' : 'pill'}>{packResult.ok ? '成功' : '检查'}</span>
            </div>
            <p className="tt-path">{packResult.zipPath || packResult.message}</p>
            {packDetail(packResult).map((line, index) => (
              <p key={index}>{line}</p>
            ))}
          </div>
        ) : null}
      </section>

      <section className="tt-panel" aria-label="生成测试草稿">
        <div className="tt-switch" role="group" aria-label="模板类型">
          {(
            [
              ['hot_template', '爆款模板'],
              ['video_template', '视频模板'],
            ] as const
          ).map(([value, label]) => (
            <button
              key={value}
              type="button"
              className={kind === value ? 'button primary' : 'button'}
              aria-pressed={kind === value}
              onClick={() => setKind(value)}
            >
              {label}
            </button>
          ))}
        </div>
        <div className="tt-drop" onDragOver={(event) => event.preventDefault()} onDrop={takeTestDrop}>
          <strong>拖入模板 zip 或模板文件夹</strong>
          <span>zip 会自动解压；已下载模板文件夹会直接调用 Python core 生成剪映测试草稿。</span>
        </div>
        <input
          aria-label="测试模板路径"
          value={testPath}
          placeholder="模板 zip 或模板文件夹完整路径"
          onChange={(event) => setTestPath(event.target.value)}
        />
        {kind === 'hot_template' ? (
          <input
            aria-label="素材文件夹"
            value={materialDir}
            placeholder="素材文件夹目录；爆款模板测试需提供替换素材"
            onChange={(event) => setMaterialDir(event.target.value)}
          />
        ) : (
          <>
            <input
              aria-label="测试视频"
              value={mp4}
              placeholder="例如 D:\测试素材\test.mp4"
              onChange={(event) => setMp4(event.target.value)}
            />
            <input
              aria-label="测试字幕"
              value={srt}
              placeholder="例如 D:\测试素材\test.srt"
              onChange={(event) => setSrt(event.target.value)}
            />
          </>
        )}
        <p className="tt-drafts">
          <span>草稿目录</span> {draftsDir || '未设置，请先到剪映路径设置中填写'}
        </p>
        <button type="button" className="button primary" disabled={testing} onClick={() => void runTest()}>
          {testing ? '正在生成...' : '生成测试草稿'}
        </button>
        {testResult ? (
          <div className="tt-result" role="status" aria-label="测试结果">
            <div className="tt-result-head">
              <strong>{testResult.ok ? '测试草稿已生成' : '测试未通过'}</strong>
              <span>{testResult.slug || '模板'}</span>
            </div>
            <p>{testResult.message || '请打开剪映查看实际模板效果。'}</p>
            <dl className="tt-figures">
              <dt>文字位</dt>
              <dd>{testResult.textSlots}</dd>
              <dt>素材位</dt>
              <dd>{testResult.mediaSlots}</dd>
              <dt>字幕样式</dt>
              <dd>{testResult.subtitleStyles}</dd>
              <dt>资源缺失</dt>
              <dd>{testResult.missingResources}</dd>
              {kind === 'hot_template' ? (
                <>
                  <dt>素材池</dt>
                  <dd>{`${testResult.materials}${testResult.reused ? ' 复用' : ''}`}</dd>
                </>
              ) : null}
            </dl>
            <div className="tt-row">
              <button type="button" className="button" disabled={!testResult.draftDir} onClick={() => openFolder(testResult.draftDir)}>
                打开草稿目录
              </button>
              <button
                type="button"
                className="button"
                disabled={!testResult.templateDir}
                onClick={() => openFolder(testResult.templateDir)}
              >
                打开模板目录
              </button>
              <button
                type="button"
                className="button"
                disabled={!folderOf(testResult.reportFile)}
                onClick={() => openFolder(folderOf(testResult.reportFile))}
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
