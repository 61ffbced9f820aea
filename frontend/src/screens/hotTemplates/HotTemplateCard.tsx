import type { KeyboardEvent, MouseEvent } from 'react';
import { useBridge } from '../../bridge';
import { mediaSrc } from '../../bridge/media';
import { TemplateCardFrame } from '../../components/TemplateCardFrame';
import type { DemoMusicController } from './demoMusic';
import { cardTags, musicNamesOf, slotCounts, type HotTemplateItem } from './model';

export const PROMPT_OFF = '开启 AI 剪辑后可复制提示词';

export interface HotTemplateCardProps {
  item: HotTemplateItem;
  source: 'online' | 'local';
  multi: boolean;
  selected: boolean;
  playing: boolean;
  installed: boolean;
  /** This card's template is being installed. */
  installing: boolean;
  /** Some installation or download runs. */
  busyInstalling: boolean;
  aiEnabled: boolean;
  musicPlaying: boolean;
  music: DemoMusicController;
  onToggleSelected: (slug: string) => void;
  onTogglePreview: (item: HotTemplateItem) => void;
  onStopPreview: () => void;
  onEnlarge: (item: HotTemplateItem, pill: HTMLButtonElement) => void;
  onMenu: (event: MouseEvent, item: HotTemplateItem) => void;
  onInstall: (item: HotTemplateItem) => void;
  onCopyPrompt: (item: HotTemplateItem) => void;
}

function onCoverKey(event: KeyboardEvent, action: () => void) {
  if (event.key === 'Enter' || event.key === ' ') {
    event.preventDefault();
    action();
  }
}

/** One template of the grid: its cover or playing preview, facts, and install and prompt buttons. */
export function HotTemplateCard({
  item,
  source,
  multi,
  selected: isSelected,
  playing: isPlaying,
  installed,
  installing,
  busyInstalling,
  aiEnabled,
  musicPlaying,
  music,
  onToggleSelected,
  onTogglePreview,
  onStopPreview,
  onEnlarge,
  onMenu,
  onInstall,
  onCopyPrompt,
}: HotTemplateCardProps) {
  const bridge = useBridge();
  const counts = slotCounts(item);
  const tags = cardTags(item.tags, source === 'local' ? '本地模板' : '');
  const names = musicNamesOf(item);
  const name = item.name || item.slug;
  const onCover = () => (multi ? onToggleSelected(item.slug) : onTogglePreview(item));
  return (
    <article
      className={`hot-card${isSelected ? ' selected' : ''}`}
      data-slug={item.slug}
      onContextMenu={(e) => onMenu(e, item)}
      onClick={multi ? () => onToggleSelected(item.slug) : undefined}
    >
      <TemplateCardFrame
        item={item}
        className="hot-cover"
        role="button"
        tabIndex={0}
        aria-label={isPlaying ? `停止预览：${name}` : `播放预览：${name}`}
        title={aiEnabled ? '右键复制 Agent 提示词' : PROMPT_OFF}
        onClick={(e) => {
          e.stopPropagation();
          onCover();
        }}
        onKeyDown={(e) => onCoverKey(e, onCover)}
      >
        {isPlaying && item.preview_url ? (
          <video
            src={mediaSrc(item.preview_url, bridge.convertFileSrc) ?? undefined}
            poster={mediaSrc(item.cover_url, bridge.convertFileSrc) ?? '/background.jpg'}
            autoPlay
            muted
            playsInline
            ref={(video) => {
              if (video) music.attach(video);
            }}
            onEnded={onStopPreview}
            onError={onStopPreview}
          />
        ) : (
          <img src={mediaSrc(item.cover_url, bridge.convertFileSrc) ?? '/background.jpg'} alt="" />
        )}
        {item.preview_url ? (
          <button
            type="button"
            className="button hot-enlarge"
            aria-label={`放大预览：${name}`}
            onClick={(e) => {
              e.stopPropagation();
              onEnlarge(item, e.currentTarget);
            }}
            onKeyDown={(e) => e.stopPropagation()}
          >
            放大预览
          </button>
        ) : null}
        {multi ? (
          <button
            type="button"
            className="hot-check"
            aria-label={isSelected ? '取消选择模板' : '选择模板'}
            aria-pressed={isSelected}
            onClick={(e) => {
              e.stopPropagation();
              onToggleSelected(item.slug);
            }}
          />
        ) : null}
      </TemplateCardFrame>
      {isPlaying ? (
        <p className="hot-caption" data-demo-music={musicPlaying ? 'playing' : 'stopped'}>
          预览使用示例音乐，仅供参考~{names.length > 0 ? ` 原BGM：${names.join('、')}` : ''}
        </p>
      ) : null}
      <div className="hot-info">
        <h3>{name}</h3>
        <div className="hot-info-tip" role="note" aria-label="模板信息">
          <span>文字 {counts.texts} 段</span>
          <span>素材 {counts.media} 个</span>
          {tags.map((tag) => (
            <span key={tag} className="hot-tag">
              {tag}
            </span>
          ))}
          {names.length > 0 ? <span>{names.join('、')}</span> : null}
        </div>
      </div>
      <div className="hot-actions">
        {source === 'online' ? (
          <>
            <span className="hot-badge">{installed ? '已安装' : '模板'}</span>
            <button className="button"
              type="button"
              disabled={installing || busyInstalling}
              onClick={(e) => {
                e.stopPropagation();
                onInstall(item);
              }}
            >
              {installing ? '安装中' : installed ? '重新安装' : '安装模板'}
            </button>
          </>
        ) : (
          <span className="hot-badge">本地模板</span>
        )}
        <button className="button"
          type="button"
          title={aiEnabled ? '复制 Agent 提示词' : PROMPT_OFF}
          disabled={!aiEnabled}
          onClick={(e) => {
            e.stopPropagation();
            onCopyPrompt(item);
          }}
        >
          复制提示词
        </button>
      </div>
    </article>
  );
}
