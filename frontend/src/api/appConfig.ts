import {
  APP_VERSION,
  DEFAULT_AD_IMAGE_URL,
  DEFAULT_AD_LINK_URL,
  DEFAULT_AD_TITLE,
  DEFAULT_AI_EDITING_HELP_VIDEO_URL,
  DEFAULT_COMMUNITY_QR_URL,
  DEFAULT_COMMUNITY_TITLE,
  DEFAULT_CONFIG_VERSION,
  DEFAULT_SETTING_HELP_VIDEO_URL,
  DEFAULT_WEBSITE_URL,
} from '../settings';
import { webServiceBaseUrls } from './baseUrls';
import { fetchJsonFromList } from './listFetch';
import { isPlainObject } from './json';

export interface AppConfig {
  version: string;
  configVersion: string;
  websiteUrl: string;
  adImageUrl: string;
  adLinkUrl: string;
  adTitle: string;
  communityQrUrl: string;
  communityTitle: string;
  settingHelpVideoUrl: string;
  aiEditingHelpVideoUrl: string;
}

export const DEFAULT_APP_CONFIG: AppConfig = {
  version: APP_VERSION,
  configVersion: DEFAULT_CONFIG_VERSION,
  websiteUrl: DEFAULT_WEBSITE_URL,
  adImageUrl: DEFAULT_AD_IMAGE_URL,
  adLinkUrl: DEFAULT_AD_LINK_URL,
  adTitle: DEFAULT_AD_TITLE,
  communityQrUrl: DEFAULT_COMMUNITY_QR_URL,
  communityTitle: DEFAULT_COMMUNITY_TITLE,
  settingHelpVideoUrl: DEFAULT_SETTING_HELP_VIDEO_URL,
  aiEditingHelpVideoUrl: DEFAULT_AI_EDITING_HELP_VIDEO_URL,
};

type Fields = Record<string, unknown>;

function group(value: unknown): Fields {
  return isPlainObject(value) ? value : {};
}

/** The first candidate that is a non-empty string (numbers count as their text). */
function pick(fallback: string, ...candidates: unknown[]): string {
  for (const candidate of candidates) {
    if (typeof candidate === 'number' && Number.isFinite(candidate)) return String(candidate);
    if (typeof candidate === 'string' && candidate !== '') return candidate;
  }
  return fallback;
}

export function mergeAppConfig(answer: unknown, defaults: AppConfig = DEFAULT_APP_CONFIG): AppConfig {
  const root = group(answer);
  const app = group(root.app);
  const about = group(root.about);
  const ad = group(about.ad);
  const community = group(about.community);
  const str = (value: unknown) => (typeof value === 'string' ? value : undefined);
  return {
    version: APP_VERSION,
    configVersion: pick(defaults.configVersion, str(root.updated_at), root.schema_version),
    websiteUrl: pick(defaults.websiteUrl, str(app.homepage_url), str(app.support_url)),
    adImageUrl: pick(defaults.adImageUrl, str(ad.image_url)),
    adLinkUrl: pick(defaults.adLinkUrl, str(ad.link_url)),
    adTitle: pick(defaults.adTitle, str(ad.title)),
    communityQrUrl: pick(defaults.communityQrUrl, str(community.qr_url)),
    communityTitle: pick(defaults.communityTitle, str(community.title)),
    settingHelpVideoUrl: pick(defaults.settingHelpVideoUrl, str(app.setting_help_video_url)),
    aiEditingHelpVideoUrl: pick(defaults.aiEditingHelpVideoUrl, str(app.ai_editing_help_video_url)),
  };
}

export async function loadAppConfig(
  signal: AbortSignal,
  baseUrls: readonly string[] = webServiceBaseUrls(),
): Promise<AppConfig> {
  const answer = await fetchJsonFromList(
    baseUrls.map((origin) => `${origin}/api/app-config`),
    signal,
    '应用配置',
  );
  return mergeAppConfig(answer);
}
