import type { MouseEvent } from 'react';
import { useBridge } from '../../bridge';
import { mediaSrc } from '../../bridge/media';
import { TemplateCardFrame } from '../../components/TemplateCardFrame';
import { displayName, kindRibbon, styleCount, templateKind, titleCount, type TemplateInstallInfo, type VideoTemplateItem } from './model';

export const PROMPT_OFF = '开启 AI 剪辑后可复制提示词';

export interface VideoTemplateCardProps {
  item: VideoTemplateItem;
  source: 'online' | 'local';
  /** The template's entry in the install map. */
  install: TemplateInstallInfo | undefined;
  playing: boolean;
  /** This card's template is being installed. */
  installing: boolean;
  /** Some installation or download runs. */
  busyInstalling: boolean;
  aiEnabled: boolean;
  /** The key of the preview to play, null to stop. */
  onPlaying: (key: string | null) => void;
  onEnlarge: (item: VideoTemplateItem, pill: HTMLButtonElement) => void;
  onMenu: (event: MouseEvent, item: VideoTemplateItem) => void;
  onInstall: (item: VideoTemplateItem) => void;
  onOpenEditor: (item: VideoTemplateItem) => void;
  onCopyPrompt: (item: VideoTemplateItem) => void;
}

/** One template of the grid: its cover or playing preview, facts, and install, structure and prompt buttons. */
export function VideoTemplateCard({
  item,
  source,
  install,
  playing,
  installing,
  busyInstalling,
  aiEnabled,
  onPlaying,
  onEnlarge,
  onMenu,
  onInstall,
  onOpenEditor,
  onCopyPrompt,
}: VideoTemplateCardProps) {
  const bridge = useBridge();
  const key = `video:${item.slug}`;
  const kind = templateKind(item, install);
  const cover = mediaSrc(item.cover_url, bridge.convertFileSrc) ?? '/background.jpg';
  const preview = mediaSrc(item.preview_url, bridge.convertFileSrc);
  const installed = !!install?.templatePath;
  return (
    <li
      className="video-template-card"
      data-slug={item.slug}
      onContextMenu={(event) => onMenu(event, item)}
    >
      <TemplateCardFrame
        item={item}
        className="video-template-cover"
        role="button"
        tabIndex={0}
        title={aiEnabled ? '右键复制 Agent 提示词' : PROMPT_OFF}
        onClick={() => preview && onPlaying(playing ? null : key)}
        onKeyDown={(event) => {
          if ((event.key === 'Enter' || event.key === ' ') && preview) onPlaying(playing ? null : key);
        }}
      >
        {playing && preview ? (
          <video src={preview} poster={cover} autoPlay playsInline onEnded={() => onPlaying(null)} />
        ) : (
          <img src={cover} alt="" />
        )}
        <span className="video-template-ribbon">{kindRibbon(kind)}</span>
        {preview ? (
          <button
            type="button"
            className="button video-template-enlarge"
            aria-label={`放大预览：${displayName(item)}`}
            onClick={(event) => {
              event.stopPropagation();
              onEnlarge(item, event.currentTarget);
            }}
          >
            放大预览
          </button>
        ) : null}
      </TemplateCardFrame>
      <div className="video-template-row">
        <strong className="video-template-name">{displayName(item)}</strong>
        <span
          className="video-template-info"
          aria-label="视频模板信息"
          title={[`标题 ${titleCount(item)} 个`, `字幕样式 ${styleCount(item)} 组`, ...(item.tags ?? []).slice(0, 4)].join('\n')}
        >
          i
        </span>
      </div>
      <div className="video-template-actions">
        {source === 'online' ? (
          <>
            <span className="video-template-badge">{installed ? '已安装' : '模板'}</span>
            <button className="button"
              type="button"
              disabled={installing || busyInstalling}
              onClick={() => onInstall(item)}
            >
              {installing ? '安装中' : installed ? '重新安装' : '安装模板'}
            </button>
          </>
        ) : (
          <>
            <span className="video-template-badge">本地模板</span>
            <button className="button" type="button" onClick={() => onOpenEditor(item)}>
              模板结构
            </button>
          </>
        )}
        <button className="button"
          type="button"
          title={aiEnabled ? '复制 Agent 提示词' : PROMPT_OFF}
          disabled={!aiEnabled}
          onClick={() => onCopyPrompt(item)}
        >
          复制提示词
        </button>
      </div>
    </li>
  );
}
