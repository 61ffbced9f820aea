import { useEffect, useRef, useState } from 'react';
import { useBridge } from '../../bridge';
import { isVideoAddress } from '../../bridge/media';
import { useAppConfig } from '../../state/appConfigContext';
import { useNotices } from '../../state/notices';

type Guide = 'path' | 'aiEditing';

const PLAY_FAILED = '教程视频暂时无法播放，请稍后重试。';

/**
 * The two guide videos: one shows at a time; choosing it again closes it. A
 * guide whose address is a web page (the service's help pages) opens in the
 * system browser instead: the web view could only show its own error there.
 */
export function GuideVideos() {
  const bridge = useBridge();
  const config = useAppConfig();
  const { showError } = useNotices();
  const [guide, setGuide] = useState<Guide | null>(null);
  const [playing, setPlaying] = useState(false);
  const video = useRef<HTMLVideoElement>(null);
  const urlOf = (which: Guide | null) =>
    which === 'path'
      ? config.settingHelpVideoUrl
      : which === 'aiEditing'
        ? config.aiEditingHelpVideoUrl || config.settingHelpVideoUrl
        : '';
  const url = urlOf(guide);

  const play = async () => {
    const element = video.current;
    if (!element) return;
    try {
      await element.play();
      setPlaying(true);
    } catch {
      // The web view's own reason is English and technical.
      showError(PLAY_FAILED);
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
    // eslint-disable-next-line react-hooks/exhaustive-deps -- play is a new closure every render; the choice alone starts it
  }, [guide]);

  const choose = (next: Guide) => {
    pause();
    if (guide === next) {
      setGuide(null);
      return;
    }
    const address = urlOf(next);
    if (address && !isVideoAddress(address)) {
      setGuide(null);
      bridge.opener.openUrl(address).catch(showError);
      return;
    }
    setGuide(next);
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
          <video ref={video} src={url} playsInline onClick={toggle} onEnded={() => setPlaying(false)}
            onError={() => {
              setPlaying(false);
              showError(PLAY_FAILED);
            }}
            data-guide={guide}
          />
          <button type="button" className="guide-overlay" onClick={toggle}>
            {playing ? '暂停教程视频' : '播放教程视频'}
          </button>
        </div>
      ) : null}
    </section>
  );
}
