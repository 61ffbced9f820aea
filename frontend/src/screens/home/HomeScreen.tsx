import { useState } from 'react';
import { Modal } from '../../components/Modal';
import { useBridge } from '../../bridge';
import { useAppConfig } from '../../state/appConfigContext';
import { useNotices } from '../../state/notices';
import { useGateCheck } from '../../state/session';
import { useNavigation } from '../../shell/navigation';
import { pageRegistry, type PageId } from '../../shell/pages';
import { EnvironmentDialog, useSetupSummary } from './EnvironmentDialog';
import { RecentTasks } from './RecentTasks';
import { usePresetStep } from './usePresetStep';
import './home.css';

interface Shortcut {
  page: PageId;
  title: string;
  line: string;
}

const SHORTCUTS: readonly Shortcut[] = [
  { page: 'videoTemplates', title: 'AI 剪辑', line: '模板和素材生成剪映草稿' },
  { page: 'hotTemplates', title: '爆款模板', line: '替换文案素材生成同款视频' },
  { page: 'sucai', title: '素材库', line: '导入、分析和管理素材' },
  { page: 'discover', title: '在线预设', line: '下载和管理字幕预设' },
];

function domainOf(url: string): string {
  try {
    return new URL(url).hostname.replace(/^www\./, '');
  } catch {
    return url;
  }
}

export function HomeScreen() {
  const bridge = useBridge();
  const config = useAppConfig();
  const { showError } = useNotices();
  const { navigate } = useNavigation();
  const gateCheck = useGateCheck();
  usePresetStep();
  const { summary } = useSetupSummary();
  const [environmentOpen, setEnvironmentOpen] = useState(false);
  const [communityOpen, setCommunityOpen] = useState(false);
  const [bannerShown, setBannerShown] = useState(true);
  // Only shortcuts whose screen exists in this build.
  const shortcuts = SHORTCUTS.filter((shortcut) => pageRegistry.get(shortcut.page));

  const openUrl = (url: string) => {
    bridge.opener.openUrl(url).catch(showError);
  };

  return (
    <div className="screen home-screen">
      <section className="card home-banner">
        {bannerShown ? (
          <img src="/tarvo-banner.gif" alt="青禾 Tarvo" onError={() => setBannerShown(false)} />
        ) : null}
        <div className="home-banner-links">
          {config.websiteUrl ? (
            <button type="button" className="button" onClick={() => openUrl(config.websiteUrl)}>
              {domainOf(config.websiteUrl)}
            </button>
          ) : null}
          {config.communityQrUrl ? (
            <button type="button" className="button" onClick={() => setCommunityOpen(true)}>
              加微信进交流群
            </button>
          ) : null}
          <button
            type="button"
            className={summary.attention ? 'environment-pill attention' : 'environment-pill'}
            onClick={() => setEnvironmentOpen(true)}
          >
            AI 剪辑环境 <span className="pill">{summary.label}</span>
          </button>
        </div>
      </section>

      {shortcuts.length > 0 ? (
        <section className="card">
          <div className="card-header">
            <div>
              <h2>快速开始</h2>
              <p>选择一个常用流程继续</p>
            </div>
          </div>
          <div className="home-shortcuts">
            {shortcuts.map((shortcut) => (
              <button
                key={shortcut.page}
                type="button"
                className="home-shortcut"
                onClick={() => {
                  if (gateCheck()) navigate(shortcut.page);
                }}
              >
                <strong>{shortcut.title}</strong>
                <span>{shortcut.line}</span>
              </button>
            ))}
          </div>
        </section>
      ) : null}

      <RecentTasks />

      {environmentOpen ? <EnvironmentDialog onClose={() => setEnvironmentOpen(false)} /> : null}
      {communityOpen ? (
        <Modal title={config.communityTitle || '加微信进交流群'} onClose={() => setCommunityOpen(false)}>
          <p>扫码添加微信，加入交流群</p>
          <img className="community-qr" src={config.communityQrUrl} alt={config.communityTitle || '加微信进交流群'} />
        </Modal>
      ) : null}
    </div>
  );
}
