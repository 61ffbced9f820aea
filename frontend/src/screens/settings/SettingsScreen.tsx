import { useState, type ReactNode } from 'react';
import { Switch } from '../../components/Switch';
import { useTheme } from '../../state/theme';
import { TemplateTestDialog } from '../templateTest/TemplateTestDialog';
import { AiEditingDialog, readAiEditingEnabled } from './AiEditingDialog';
import { CacheDialog } from './CacheDialog';
import { defaultCacheOptions } from './cacheOptions';
import { useDataRoot } from './useDataRoot';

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
  const { theme, toggleTheme } = useTheme();
  const dataRoot = useDataRoot();
  const [toolsOpen, setToolsOpen] = useState(false);
  const [cacheOpen, setCacheOpen] = useState(false);
  const [aiEditingOpen, setAiEditingOpen] = useState(false);
  const [templateTestOpen, setTemplateTestOpen] = useState(false);
  const [aiEditingEnabled, setAiEditingEnabled] = useState(readAiEditingEnabled);
  const [cacheOptions, setCacheOptions] = useState(defaultCacheOptions);
  const dark = theme === 'dark';

  const openCacheDialog = () => {
    setCacheOptions(defaultCacheOptions());
    setCacheOpen(true);
  };

  return (
    <div className="screen settings-screen">
      <p className="screen-lead">目录、缓存、更新和安装选项会集中放在这里。</p>

      <section className="card">
        <div className="card-header">
          <div>
            <div className="row-title">
              <h2>启动 AI 剪辑</h2>
              <span className={aiEditingEnabled ? 'pill on' : 'pill'}>{aiEditingEnabled ? '已开启' : '未开启'}</span>
            </div>
            <p>允许 Agent 调用青禾 Tarvo </p>
          </div>
          <button type="button" className="button" onClick={() => setAiEditingOpen(true)}>
            设置
          </button>
        </div>
      </section>

      <section className="card">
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
              control={
                <button type="button" className="button" onClick={openCacheDialog}>
                  设置
                </button>
              }
            />
            <ToolRow
              title="模板测试工具"
              detail="生成剪映测试草稿，打开剪映查看效果"
              pill="测试"
              pillOn={false}
              control={
                <button type="button" className="button" onClick={() => setTemplateTestOpen(true)}>
                  打开
                </button>
              }
            />
          </div>
        ) : null}
      </section>

      {aiEditingOpen ? (
        <AiEditingDialog
          enabled={aiEditingEnabled}
          onEnabledChange={setAiEditingEnabled}
          onClose={() => setAiEditingOpen(false)}
        />
      ) : null}
      {templateTestOpen ? <TemplateTestDialog onClose={() => setTemplateTestOpen(false)} /> : null}
      {cacheOpen ? (
        <CacheDialog
          dataRoot={dataRoot.path}
          refreshDataRoot={dataRoot.refresh}
          options={cacheOptions}
          onOptionsChange={setCacheOptions}
          onClose={() => setCacheOpen(false)}
        />
      ) : null}
    </div>
  );
}
