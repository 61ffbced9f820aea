import { describe, expect, it } from 'vitest';
import { DEFAULT_APP_CONFIG, mergeAppConfig, type AppConfig } from './appConfig';

describe('mergeAppConfig', () => {
  it.each<{ name: string; answer: unknown; expected: Partial<AppConfig> }>([
    {
      name: 'full answer',
      answer: {
        updated_at: '2026.09.01',
        schema_version: 3,
        app: {
          homepage_url: 'https://home.test',
          support_url: 'https://support.test',
          setting_help_video_url: 'https://v.test/s',
          ai_editing_help_video_url: 'https://v.test/ai',
        },
        about: {
          ad: { image_url: 'https://img.test/ad.png', link_url: 'https://ad.test', title: '春季活动' },
          community: { qr_url: 'https://img.test/qr.png', title: '用户群' },
        },
      },
      expected: {
        configVersion: '2026.09.01',
        websiteUrl: 'https://home.test',
        settingHelpVideoUrl: 'https://v.test/s',
        aiEditingHelpVideoUrl: 'https://v.test/ai',
        adImageUrl: 'https://img.test/ad.png',
        adLinkUrl: 'https://ad.test',
        adTitle: '春季活动',
        communityQrUrl: 'https://img.test/qr.png',
        communityTitle: '用户群',
      },
    },
    {
      name: 'fallback sources',
      answer: { updated_at: '', schema_version: 4, app: { homepage_url: '', support_url: 'https://support.test' } },
      expected: { configVersion: '4', websiteUrl: 'https://support.test' },
    },
    {
      name: 'empty ad title keeps the default',
      answer: { about: { ad: { title: '', link_url: 'https://ad.test' } } },
      expected: { adTitle: '活动入口', adLinkUrl: 'https://ad.test', communityTitle: '交流群' },
    },
    {
      name: 'the version is always our own',
      answer: { version: '9.9.9', app: { version: '9.9.9' } },
      expected: { version: '0.2.35', configVersion: '2026.08.21' },
    },
    { name: 'not an object', answer: 'nope', expected: DEFAULT_APP_CONFIG },
  ])('$name', ({ answer, expected }) => {
    expect(mergeAppConfig(answer)).toEqual({ ...DEFAULT_APP_CONFIG, ...expected });
  });
});
