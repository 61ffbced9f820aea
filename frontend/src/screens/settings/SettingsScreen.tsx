import { useCallback, useState, type ReactNode } from 'react';
import { useBridge } from '../../bridge';
import { Switch } from '../../components/Switch';
import { saveAgentContextFile } from '../../state/agentContext';
import { useAgentContext } from '../../state/agentContextSync';
import { readMirroredSetting } from '../../state/clientSettings';
import { useRuntimes } from '../../state/runtimesContext';
import { useTheme } from '../../state/theme';
import { NoticeDialog } from '../account/NoticeDialog';
import { type PathActionResult, type PresetScanReply } from '../../state/presets/records';
import { scanLocalPresets, usePresetScans } from '../../state/presetScans';
import { AiEditingDialog, readAiEditingEnabled } from './AiEditingDialog';
import { CacheDialog } from './CacheDialog';
import { defaultCacheOptions } from './cacheOptions';
import { GuideVideos } from './GuideVideos';
import { ImportPresetsDialog } from './ImportPresetsDialog';
import { defaultResetOptions, pathsCardReady, type PresetScan } from './model';
import { PresetDirDialog } from './PresetDirDialog';
import { takeRequestedSettingsDialog, type SettingsDialog } from './request';
import { ResetDialog } from './ResetDialog';
import { SkillExtensionsDialog } from './SkillExtensionsDialog';
import { INITIAL_TEMPLATE_TOOL, TemplateTestDialog, type TemplateToolState } from './TemplateTestDialog';
import { useDataRoot } from './useDataRoot';
import './settings.css';

type Dialog = SettingsDialog | null;

// Import results and the template tool's fields live for the page's life.
let importResultsKept: PathActionResult[] = [];
let templateToolKept: TemplateToolState = INITIAL_TEMPLATE_TOOL;

function OverviewCard({ title, line, pill, pillOn, action, onAction }: { title: string; line: string; pill: string; pillOn: boolean; action: string; onAction(): void }) {
  return (
    <section className="card" data-card={title}>
      <div className="card-header">
        <div>
          <div className="row-title">
            <h2>{title}</h2>
            <span className={pillOn ? 'pill on' : 'pill'}>{pill}</span>
          </div>
          <p>{line}</p>
        </div>
        <button type="button" className="button" onClick={onAction}>
          {action}
        </button>
      </div>
    </section>
  );
}

function ToolRow({ title, detail, pill, pillOn, control }: { title: string; detail: string; pill: string; pillOn: boolean; control: ReactNode }) {
  return (
    <div className="tool-row">
      <div className="row-text">
        <div className="row-title">
          <h3>{title}</h3>
          <span className={pillOn ? 'pill on' : 'pill'}>{pill}</span>
        </div>
        <p>{detail}</p>
      </div>
      {control}
    </div>
  );
}

export function SettingsScreen() {
  const bridge = useBridge();
  const { theme, toggleTheme } = useTheme();
  const { store } = useRuntimes();
  const { settingsChanged, snapshot } = useAgentContext();
  // The switch means nothing while another program holds the API's port:
  // the card says so, with the client's reason.
  const apiDown = snapshot?.agent_api_available === false;
  const apiReason =
    typeof snapshot?.agent_api_unavailable_reason === 'string' ? snapshot.agent_api_unavailable_reason : '本地 API 未运行。';
  const dataRoot = useDataRoot();
  const [toolsOpen, setToolsOpen] = useState(false);
  const [dialog, setDialog] = useState<Dialog>(takeRequestedSettingsDialog);
  const [extensionsOpen, setExtensionsOpen] = useState(false);
  const [noticeOpen, setNoticeOpen] = useState(false);
  const [aiEditingEnabled, setAiEditingEnabled] = useState(readAiEditingEnabled);
  const [cacheOptions, setCacheOptions] = useState(defaultCacheOptions);
  const [resetOptions, setResetOptions] = useState(defaultResetOptions);
  const [scan, setScan] = useState<PresetScan | null>(null);
  const shared = usePresetScans();
  const [importResults, setImportResultsState] = useState<PathActionResult[]>(importResultsKept);
  const [tool, setToolState] = useState<TemplateToolState>(templateToolKept);
  const [, setSettingsVersion] = useState(0);
  const dark = theme === 'dark';
  const customPresetDir = readMirroredSetting('korrindo.customPresetDir');
  const draftOutputDir = readMirroredSetting('korrindo.draftOutputDir');

  const setImportResults = (results: PathActionResult[]) => {
    importResultsKept = results;
    setImportResultsState(results);
  };
  const setTool = (next: TemplateToolState) => {
    templateToolKept = next;
    setToolState(next);
  };

  const rescan = useCallback(
    async (customDir: string | null): Promise<PresetScan> => {
      const reply = await bridge.invoke<PresetScanReply>('scan_local_presets', { customDir });
      setScan(reply);
      return reply;
    },
    [bridge],
  );

  const foldersSaved = () => {
    setSettingsVersion((v) => v + 1);
    settingsChanged();
    saveAgentContextFile(bridge).catch((err) => console.warn('save_agent_context_file failed', err));
    // The page's shared scan follows the saved folder; the agent is told what it finds.
    scanLocalPresets(bridge).catch((err) => console.warn('scan_local_presets failed', err));
  };

  const afterReset = async () => {
    await Promise.allSettled([dataRoot.refresh(), store.refresh()]);
  };

  // Until this screen scanned for itself it shows the page's last scan (the shell's at start).
  const shownScan = scan ?? shared.local;
  const pathsReady = pathsCardReady(customPresetDir, draftOutputDir, shownScan);

  const toolButton = (label: string, onClick: () => void) => (
    <button type="button" className="button" onClick={onClick}>
      {label}
    </button>
  );

  return (
    <div className="screen settings-screen">
      <p className="screen-lead">目录、缓存、更新和安装选项会集中放在这里。</p>

      <OverviewCard
        title="剪映路径设置"
        line="同步到剪映官方目录"
        pill={pathsReady ? '已设置' : '待完善'}
        pillOn={pathsReady}
        action="设置"
        onAction={() => setDialog('presetDir')}
      />
      <OverviewCard
        title="启动 AI 剪辑"
        line={apiDown ? apiReason : '允许 Agent 调用青禾 Tarvo '}
        pill={apiDown ? '本地 API 未运行' : aiEditingEnabled ? '已开启' : '未开启'}
        pillOn={!apiDown && aiEditingEnabled}
        action="设置"
        onAction={() => setDialog('aiEditing')}
      />
      <OverviewCard
        title="扩展功能"
        line="安装和管理可选技能扩展包"
        pill="可选"
        pillOn={false}
        action="管理"
        onAction={() => setExtensionsOpen(true)}
      />
      <GuideVideos />

      <section className="card" data-card="更多工具">
        <div className="card-header">
          <div>
            <h2>更多工具</h2>
            <p>导入、缓存、测试等低频维护功能</p>
          </div>
          <button type="button" className="button" aria-expanded={toolsOpen} onClick={() => setToolsOpen(!toolsOpen)}>
            {toolsOpen ? '收起' : '展开'}
          </button>
        </div>
        {toolsOpen ? (
          <div className="card-body">
            <ToolRow
              title="深色主题"
              detail="切换为更接近剪映的深色界面"
              pill={dark ? '已开启' : '未开启'}
              pillOn={dark}
              control={<Switch checked={dark} label={dark ? '关闭深色主题' : '开启深色主题'} onChange={toggleTheme} />}
            />
            <ToolRow
              title="缓存与临时文件"
              detail={dataRoot.path || '管理下载包、临时任务和测试文件'}
              pill={dataRoot.path ? '可管理' : '未检测'}
              pillOn={Boolean(dataRoot.path)}
              control={toolButton('设置', () => {
                setCacheOptions(defaultCacheOptions());
                setDialog('cache');
              })}
            />
            <ToolRow
              title="重置本地数据"
              detail="清空已下载模板、运行环境和本地索引"
              pill="危险操作"
              pillOn={false}
              control={toolButton('打开', () => {
                setResetOptions(defaultResetOptions());
                setDialog('resetData');
              })}
            />
            <ToolRow
              title="导入剪映预设"
              detail="把第三方预设导入到剪映"
              pill={importResults.length > 0 ? `${importResults.length} 条记录` : '可导入'}
              pillOn={importResults.length > 0}
              control={toolButton('打开', () => setDialog('importPresets'))}
            />
            <ToolRow
              title="模板测试工具"
              detail="上传前生成剪映测试草稿"
              pill={draftOutputDir.trim() ? '可测试' : '需设置草稿目录'}
              pillOn={Boolean(draftOutputDir.trim())}
              control={toolButton('打开', () => {
                setTool({ ...tool, test: null });
                setDialog('templateTest');
              })}
            />
          </div>
        ) : null}
      </section>

      <button type="button" className="link-button notice-link" onClick={() => setNoticeOpen(true)}>
        使用须知
      </button>

      {dialog === 'presetDir' ? (
        <PresetDirDialog scan={shownScan} rescan={rescan} onSaved={foldersSaved} onClose={() => setDialog(null)} />
      ) : null}
      {dialog === 'aiEditing' ? (
        <AiEditingDialog enabled={aiEditingEnabled} onEnabledChange={setAiEditingEnabled} onClose={() => setDialog(null)} />
      ) : null}
      {dialog === 'cache' ? (
        <CacheDialog
          dataRoot={dataRoot.path}
          refreshDataRoot={dataRoot.refresh}
          options={cacheOptions}
          onOptionsChange={setCacheOptions}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {dialog === 'resetData' ? (
        <ResetDialog options={resetOptions} onOptionsChange={setResetOptions} afterReset={afterReset} onClose={() => setDialog(null)} />
      ) : null}
      {dialog === 'importPresets' ? (
        <ImportPresetsDialog
          results={importResults}
          onResults={setImportResults}
          rescan={() => rescan(readMirroredSetting('korrindo.customPresetDir').trim() || null)}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {dialog === 'templateTest' ? <TemplateTestDialog tool={tool} onToolChange={setTool} onClose={() => setDialog(null)} /> : null}
      {extensionsOpen ? <SkillExtensionsDialog onClose={() => setExtensionsOpen(false)} /> : null}
      {noticeOpen ? <NoticeDialog onClose={() => setNoticeOpen(false)} /> : null}
    </div>
  );
}
