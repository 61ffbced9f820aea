// Build settings of the page. Each URL can be replaced at build time through
// the matching VITE_ variable; the web-service list can also be replaced at
// run time by the host (see api/baseUrls.ts).

function setting(value: string | undefined, fallback: string): string {
  const trimmed = value?.trim();
  return trimmed ? trimmed : fallback;
}

const env = import.meta.env;

/** The page's own version; the web service never overrides it. */
export const APP_VERSION = '0.2.35';

/** One or more base URLs, separated by commas or white space. */
export const WEB_SERVICE_SETTING = setting(env.VITE_TARVO_WEB_SERVICE, 'https://api.tarvo.korrindo.com');

export const DEFAULT_CONFIG_VERSION = '2026.08.21';
export const DEFAULT_WEBSITE_URL = setting(env.VITE_TARVO_WEBSITE_URL, 'https://www.tarvo.korrindo.com/');
export const DEFAULT_AD_IMAGE_URL = setting(
  env.VITE_TARVO_AD_IMAGE_URL,
  'https://www.tarvo.korrindo.com/static/about-ad.png',
);
export const DEFAULT_AD_LINK_URL = setting(env.VITE_TARVO_AD_LINK_URL, 'https://www.tarvo.korrindo.com/activity');
export const DEFAULT_AD_TITLE = '活动入口';
export const DEFAULT_COMMUNITY_QR_URL = setting(
  env.VITE_TARVO_COMMUNITY_QR_URL,
  'https://www.tarvo.korrindo.com/static/community-qr.png',
);
export const DEFAULT_COMMUNITY_TITLE = '交流群';
export const DEFAULT_SETTING_HELP_VIDEO_URL = setting(
  env.VITE_TARVO_SETTING_HELP_VIDEO_URL,
  'https://www.tarvo.korrindo.com/help/settings',
);
export const DEFAULT_AI_EDITING_HELP_VIDEO_URL = setting(
  env.VITE_TARVO_AI_EDITING_HELP_VIDEO_URL,
  'https://www.tarvo.korrindo.com/help/ai-editing',
);

/** The outside help documents that the title bar's "帮助" opens, one per screen. */
export const HELP_DOCUMENT_URLS = {
  videoTemplates: setting(env.VITE_TARVO_HELP_AI_EDITING_URL, 'https://www.tarvo.korrindo.com/docs/ai-editing'),
  hotTemplates: setting(env.VITE_TARVO_HELP_HOT_TEMPLATES_URL, 'https://www.tarvo.korrindo.com/docs/hot-templates'),
  sucai: setting(env.VITE_TARVO_HELP_SUCAI_URL, 'https://www.tarvo.korrindo.com/docs/sucai'),
} as const;
