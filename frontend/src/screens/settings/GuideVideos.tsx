import { useEffect, useRef, useState } from 'react';
import { useAppConfig } from '../../state/appConfigContext';
import { useNotices } from '../../state/notices';

type Guide = 'path' | 'aiEditing';

/** The two guide videos: one shows at a time; choosing it again closes it. */
export function GuideVideos() {
  const config = useAppConfig();
  const { showError } = useNotices();
  const [guide, setGuide] = useState<Guide | null>(null);
  const [playing, setPlaying] = useState(false);
  const video = useRef<HTMLVideoElement>(null);
  const url = guide === 'path' ? config.settingHelpVideoUrl : guide === 'aiEditing' ? config.aiEditingHelpVideoUrl || config.settingHelpVideoUrl : '';

  const play = async () => {
    const element = video.current;
    if (!element) return;
    try {
      await element.play();
      setPlaying(true);
    } catch (err) {
      showError(err);
      setPlaying(false);
    }
  };

  const pause = () => {
    video.current?.pause();
    setPlaying(false);
  };

  // Only a new choice starts playback.
  useEffect(() => {
    if (guide) void play();
  }, [guide]);

  const choose = (next: Guide) => {
    pause();
    setGuide(guide === next ? null : next);
  };

  const toggle = () => (playing ? pause() : void play());

  return (
    <section className="card guide-videos">
      <div className="button-row">
        <button type="button" className="button" aria-pressed={guide === 'path'} onClick={() => choose('path')}>
          剪映路径教程 (65秒)
        </button>
        <button type="button" className="button" aria-pressed={guide === 'aiEditing'} onClick={() => choose('aiEditing')}>
          启动 AI 教程 (15秒)
        </button>
      </div>
      {guide ? (
        <div className="guide-video">
          <video ref={video} src={url} playsInline onClick={toggle} onEnded={() => setPlaying(false)} data-guide={guide} />
          <button type="button" className="guide-overlay" onClick={toggle}>
            {playing ? '暂停教程视频' : '播放教程视频'}
          </button>
        </div>
      ) : null}
    </section>
  );
}
