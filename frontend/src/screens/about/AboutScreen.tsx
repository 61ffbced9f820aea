import { useState } from 'react';
import { useBridge } from '../../bridge';
import { CheckIcon } from '../../components/icons';
import { APP_VERSION } from '../../settings';
import { useAppConfig } from '../../state/appConfigContext';
import { useNotices } from '../../state/notices';
import { useUpdate } from '../../state/updateContext';
import type { UpdateInfo } from '../../api/update';
import { compareVersions } from '../../api/version';

/** An image that falls back to its placeholder when the URL is empty or fails to load. */
function RemoteImage({ url, alt, placeholder }: { url: string; alt: string; placeholder: string }) {
  const [failedUrl, setFailedUrl] = useState('');
  if (!url || failedUrl === url) return <span className="image-placeholder">{placeholder}</span>;
  return <img src={url} alt={alt} onError={() => setFailedUrl(url)} />;
}

function versionLine(info: UpdateInfo | null, available: boolean): string {
  const current = `当前版本 v${APP_VERSION}`;
  if (available) return current;
  if (info?.automatic === false) {
    // Nothing here downloads or installs a new version: say so instead of "up to date".
    const newer = compareVersions(info.latestVersion, APP_VERSION) > 0;
    return newer
      ? `${current}。已发布新版本 v${info.latestVersion}，本平台没有自动更新，请更新源码后重新构建。`
      : `${current}。本平台没有自动更新，请更新源码后重新构建。`;
  }
  return `${current}，已是最新版本`;
}

export function AboutScreen() {
  const bridge = useBridge();
  const config = useAppConfig();
  const { showError } = useNotices();
  const { info, available, downloading, status, downloadUpdate } = useUpdate();
  const open = (url: string) => bridge.opener.openUrl(url).catch(showError);

  const latest = info?.latestVersion ?? APP_VERSION;
  const notes = available && info ? info.notes : [];

  return (
    <div className="screen about-screen">
      <section className={available ? 'card about-hero available' : 'card about-hero'}>
        <div>
          <h2>青禾 Tarvo</h2>
          <p>剪映预设模板下载，以及 AI 剪辑 ~~</p>
          <button type="button" className="link-button" onClick={() => void open(config.websiteUrl)}>
            {config.websiteUrl}
          </button>
        </div>
        <span className="version-badge">v{APP_VERSION}</span>
      </section>

      <section className="card update-row">
        <div className="row-text">
          <h3>{available ? `发现新版本 v${latest}` : '软件更新'}</h3>
          <p>{versionLine(info, available)}</p>
          {notes.map((note, index) => (
            <p key={index} className="update-note">
              {note}
            </p>
          ))}
          {status ? <p className="update-status">{status}</p> : null}
        </div>
        {available && info ? (
          <button type="button" className="button primary" disabled={downloading} onClick={() => void downloadUpdate()}>
            {downloading ? '下载中' : info.mandatory ? '立即更新' : '下载更新'}
          </button>
        ) : info?.automatic === false ? null : (
          <span className="check-mark" aria-label="已是最新版本">
            <CheckIcon />
          </span>
        )}
      </section>

      <div className="about-cards">
        <section className="card community-card">
          <h3>{config.communityTitle}</h3>
          <div className="qr-frame">
            <RemoteImage url={config.communityQrUrl} alt={config.communityTitle} placeholder="QR" />
          </div>
        </section>
        <section className="card ad-card">
          <h3>{config.adTitle}</h3>
          <button type="button" className="ad-button" onClick={() => void open(config.adLinkUrl)}>
            <RemoteImage url={config.adImageUrl} alt={config.adTitle} placeholder="广告位" />
          </button>
        </section>
      </div>
    </div>
  );
}
