/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_TARVO_WEB_SERVICE?: string;
  readonly VITE_TARVO_WEBSITE_URL?: string;
  readonly VITE_TARVO_AD_IMAGE_URL?: string;
  readonly VITE_TARVO_AD_LINK_URL?: string;
  readonly VITE_TARVO_COMMUNITY_QR_URL?: string;
  readonly VITE_TARVO_SETTING_HELP_VIDEO_URL?: string;
  readonly VITE_TARVO_AI_EDITING_HELP_VIDEO_URL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
