import { useEffect, useState } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { useAgentContext } from '../../state/agentContextSync';
import { useRuntimeStore, useRuntimes } from '../../state/runtimesContext';
import { layoutStateLabel } from '../../state/runtimes';
import { openCoverTemplates } from '../covers';
import { parseCoverLibrary, type CoverLibrary } from '../covers/model';
import { loadAiPresetIndex, useAiPresetIndex } from '../../state/presets/aiPresetIndex';
import { openKeySubtitlePresets } from '../presets/open';
import { openLayoutResources } from '../layout';
import { BgmDialog, PackagingDialog, bgmPill, packagingPill, type BgmLibrary, type PackagingLibrary } from '../resources';
import { useAiServices } from '../aiServices/useAiServices';
import { HEAD_TRIM_OPTIONS, headTrimLabel, serviceKeyFilled, optionalServiceCount } from './settingsModel';

interface CardProps {
  title: string;
  line: string;
  pill: string;
  ok: boolean;
  action?: () => void;
}

function Card({ title, line, pill, ok, action }: CardProps) {
  return (
    <button type="button" className="editing-card" data-card={title} disabled={!action} onClick={action}>
      <span className="editing-card-title">{title}</span>
      <span className="editing-card-line">{line}</span>
      <span className={ok ? 'editing-pill ok' : 'editing-pill'}>{pill}</span>
    </button>
  );
}

/** The cover card's pill: the default template's name, "不使用" without one, "管理" before the library is read. */
export function coverPill(library: CoverLibrary | null): { text: string; ok: boolean } {
  if (!library) return { text: '管理', ok: false };
  const chosen = library.templates.find((t) => t.templateId === library.defaultTemplateId);
  if (!library.defaultTemplateId || !chosen) return { text: '不使用', ok: false };
  return { text: chosen.name || chosen.templateId, ok: true };
}

/** The editing settings tab: one card per resource or service AI editing uses. */
export function EditingSettingsPanel() {
  const { state } = useRuntimes();
  const runtimes = useRuntimeStore();
  const bridge = useBridge();
  const { editingSettings, setEditingSettings } = useAgentContext();
  const presets = useAiPresetIndex();
  const [covers, setCovers] = useState<CoverLibrary | null>(null);

  useEffect(() => {
    void loadAiPresetIndex(bridge);
  }, [bridge]);

  // The cover library is read once; a failure leaves the pill at "管理".
  useEffect(() => {
    let alive = true;
    bridge
      .invoke('get_cover_template_library')
      .then((reply) => {
        if (alive) setCovers(parseCoverLibrary(reply));
      })
      .catch((err: unknown) => console.error('cover template library could not be read', err));
    return () => {
      alive = false;
    };
  }, [bridge]);
  const [dialog, setDialog] = useState<'bgm' | 'packaging' | 'headTrim' | null>(null);
  const [bgm, setBgm] = useState<BgmLibrary | null>(null);
  const [packaging, setPackaging] = useState<PackagingLibrary | null>(null);
  const services = useAiServices();
  const entries = services.thirdPartyApis;
  const speechFilled = serviceKeyFilled(entries, 'doubao_speech');
  const llmFilled = serviceKeyFilled(entries, 'doubao_llm');
  const optional = optionalServiceCount(entries);
  const bgmState = bgmPill(bgm);
  const packagingState = packagingPill(packaging);
  const trim = editingSettings.materialVideoHeadTrimMs;

  return (
    <div className="editing-settings">
      <section aria-label="AI 剪辑资源">
        <h3>AI 剪辑资源</h3>
        <div className="editing-cards">
          <Card
            title="重点字幕预设"
            line={state.presetMessage || '安装适配 AI 剪辑的重点字幕预设。'}
            pill={`已下载 ${presets.index.presets.length} 个`}
            ok={presets.index.presets.length > 0}
            action={runtimes.anyRunning() ? undefined : openKeySubtitlePresets}
          />
          <Card
            title="画面版式模板"
            line="用于素材匹配后的画面排版与字幕位置建议。"
            pill={layoutStateLabel(state.layout, state.layoutDescriptor)}
            ok={!!state.layout?.installed}
            action={openLayoutResources}
          />
          <Card
            title="封面模板"
            line="可选通用封面模板，优先使用视频模板自带封面。"
            pill={coverPill(covers).text}
            ok={coverPill(covers).ok}
            action={openCoverTemplates}
          />
          <Card
            title="BGM 背景音乐"
            line="管理剪映音乐资源与用户本地音乐。"
            pill={bgmState.text}
            ok={bgmState.ok}
            action={() => setDialog('bgm')}
          />
          <Card
            title="音效花字包装"
            line="管理音效、贴纸、花字、特效和转场。"
            pill={packagingState.text}
            ok={packagingState.ok}
            action={() => setDialog('packaging')}
          />
        </div>
      </section>
      <section aria-label="必备 AI 服务">
        <h3>必备 AI 服务</h3>
        <div className="editing-cards">
          <Card
            title="豆包语音 API"
            line="用于 AI 配音、语音转文字和口播时间线。"
            pill={speechFilled ? '已填写' : '待填写'}
            ok={speechFilled}
            action={() => services.openThirdPartyApiByType('doubao_speech')}
          />
          <Card
            title="豆包大模型 API"
            line="用于字幕规划、素材语义匹配和 Agent 推理。"
            pill={llmFilled ? '已填写' : '可用内置'}
            ok
            action={() => services.openThirdPartyApiByType('doubao_llm')}
          />
        </div>
      </section>
      <section aria-label="可选 AI 服务">
        <h3>可选 AI 服务</h3>
        <div className="editing-cards">
          <Card
            title="可选 AI 服务接口"
            line="Pexels、即梦、Minimax、音乐生成、视频生成等接口。"
            pill={optional > 0 ? `${optional} 个` : '可添加'}
            ok={optional > 0}
            action={services.openOptionalServices}
          />
        </div>
      </section>
      <section aria-label="素材处理">
        <h3>素材处理</h3>
        <div className="editing-cards">
          <Card title="素材开头跳过" line={`当前：${headTrimLabel(trim)}`} pill="已启用" ok action={() => setDialog('headTrim')} />
        </div>
      </section>
      {services.dialogs}
      {dialog === 'bgm' ? <BgmDialog onClose={() => setDialog(null)} onLibrary={setBgm} /> : null}
      {dialog === 'packaging' ? <PackagingDialog onClose={() => setDialog(null)} onLibrary={setPackaging} /> : null}
      {dialog === 'headTrim' ? (
        <Modal
          title="素材开头跳过"
          subtitle="自动避开匹配素材开头抬手机、找画面、空镜等无效片段。"
          closeLabel="关闭剪辑设置"
          onClose={() => setDialog(null)}
          actions={
            <button type="button" className="button primary" onClick={() => setDialog(null)}>
              完成
            </button>
          }
        >
          <div className="head-trim-row">
            <strong>默认跳过时长</strong>
            <p>只作用于匹配到的 B-roll 视频素材，不影响主视频、口播音频和图片素材。</p>
            <div className="head-trim-options" role="group" aria-label="默认跳过时长">
              {HEAD_TRIM_OPTIONS.map((option) => (
                <button
                  key={option.value}
                  type="button"
                  className={option.value === trim ? 'button active' : 'button'}
                  aria-pressed={option.value === trim}
                  onClick={() => setEditingSettings({ ...editingSettings, materialVideoHeadTrimMs: option.value })}
                >
                  {option.label}
                </button>
              ))}
            </div>
          </div>
        </Modal>
      ) : null}
    </div>
  );
}
