import { describe, expect, it } from 'vitest';
import { createFakeBridge } from '../bridge/fake';
import { json, stubFetch } from '../test/fakeFetch';
import { withPlatformQuery, type PlatformKind } from './platform';
import { checkForUpdate, isUpdateAvailable, mapUpdateInfo, type UpdateInfo } from './update';

const WIN_ENTRY = {
  version: '0.2.40',
  url: 'https://dl.test/releases/Tarvo%20Setup.exe',
  sha256: 'abc',
  size_bytes: 1234,
};

// The flat form of the same answer names the address `download_url`.
const FLAT_ENTRY = {
  version: WIN_ENTRY.version,
  download_url: WIN_ENTRY.url,
  sha256: WIN_ENTRY.sha256,
  size_bytes: WIN_ENTRY.size_bytes,
};

const cases: { name: string; platform: PlatformKind; answer: unknown; expected: Partial<UpdateInfo> }[] = [
  {
    name: 'per-platform entry, file name from the URL',
    platform: 'windows',
    answer: { enabled: true, notes: '修复若干问题', downloads: { windows: WIN_ENTRY } },
    expected: {
      enabled: true,
      latestVersion: '0.2.40',
      fileName: 'Tarvo Setup.exe',
      downloadUrl: WIN_ENTRY.url,
      sha256: 'abc',
      sizeBytes: 1234,
      notes: ['修复若干问题'],
    },
  },
  {
    name: 'downloads without this platform: disabled, own version',
    platform: 'windows',
    answer: { enabled: true, latest_version: '0.9.0', downloads: { macos: { ...WIN_ENTRY, url: 'https://dl.test/a.dmg' } } },
    expected: { enabled: false, latestVersion: '0.2.35', downloadUrl: undefined, fileName: undefined },
  },
  {
    name: '.exe URL with file_name setup.zip on Windows',
    platform: 'windows',
    answer: { enabled: true, downloads: { windows: { ...WIN_ENTRY, file_name: 'setup.zip' } } },
    expected: { enabled: false, latestVersion: '0.2.40', fileName: undefined, sha256: undefined },
  },
  {
    name: 'flat fields on macOS',
    platform: 'macos',
    answer: {
      enabled: true,
      force_update: true,
      latest_version: '0.3.0',
      download_url: 'https://dl.test/mac/Tarvo.DMG',
      file_name: 'Tarvo-0.3.0.dmg',
      release_notes: ['一', '二'],
    },
    expected: { enabled: true, mandatory: true, latestVersion: '0.3.0', fileName: 'Tarvo-0.3.0.dmg', notes: ['一', '二'] },
  },
  {
    name: 'answer names another platform',
    platform: 'windows',
    answer: { enabled: true, platform: 'darwin', ...FLAT_ENTRY },
    expected: { enabled: false, downloadUrl: undefined },
  },
  {
    name: 'answer names the same platform by its alias',
    platform: 'windows',
    answer: { enabled: true, platform: 'win32', ...FLAT_ENTRY },
    expected: { enabled: true, fileName: 'Tarvo Setup.exe' },
  },
  {
    name: 'linux is never offered an installer',
    platform: 'unknown',
    answer: { enabled: true, ...FLAT_ENTRY, download_url: 'https://dl.test/tarvo.zip' },
    expected: { enabled: false, automatic: false, latestVersion: '0.2.40', downloadUrl: undefined },
  },
  {
    name: 'linux learns the newest version offered for any platform',
    platform: 'unknown',
    answer: { enabled: true, downloads: { windows: { version: '0.2.41', url: 'https://dl.test/a.exe' }, macos: { version: '0.3.1', url: 'https://dl.test/a.dmg' } } },
    expected: { enabled: false, automatic: false, latestVersion: '0.3.1' },
  },
  {
    name: 'notes over several lines, with bullets of their own',
    platform: 'windows',
    answer: { enabled: true, ...FLAT_ENTRY, release_notes: '- 更快的素材搜索\r\n\n* 修复若干问题\n支持 Linux' },
    expected: { notes: ['更快的素材搜索', '修复若干问题', '支持 Linux'] },
  },
  {
    name: 'a URL that is not http(s)',
    platform: 'windows',
    answer: { enabled: true, ...FLAT_ENTRY, download_url: 'file:///C:/setup.exe' },
    expected: { enabled: false },
  },
  {
    name: 'valid but switched off by the service',
    platform: 'windows',
    answer: { enabled: false, mandatory: true, ...FLAT_ENTRY },
    expected: { enabled: false, mandatory: true, downloadUrl: FLAT_ENTRY.download_url, notes: [] },
  },
];

describe('mapUpdateInfo', () => {
  it.each(cases)('$name', ({ answer, platform, expected }) => {
    const info = mapUpdateInfo(answer, platform);
    for (const [key, value] of Object.entries(expected)) {
      expect(info[key as keyof UpdateInfo], key).toEqual(value);
    }
  });
});

describe('isUpdateAvailable', () => {
  const info = mapUpdateInfo({ enabled: true, ...FLAT_ENTRY }, 'windows');
  it.each([
    ['0.2.40', true],
    ['v0.2.35', false],
    ['0.2.34', false],
  ])('latest %s → %s', (latestVersion, available) => {
    expect(isUpdateAvailable({ ...info, latestVersion })).toBe(available);
  });
  it('needs a download', () => {
    expect(isUpdateAvailable({ ...info, fileName: undefined })).toBe(false);
  });
});

describe('update check', () => {
  it.each([
    ['/api/update', '/api/update?platform=windows&arch=x86_64'],
    ['/api/update?channel=beta', '/api/update?channel=beta&platform=windows&arch=x86_64'],
  ])('adds the platform query to %s', (path, expected) => {
    expect(withPlatformQuery(path, { platform: 'windows', arch: 'x86_64' })).toBe(expected);
  });

  it('asks every base URL with the native platform and maps the answer for it', async () => {
    const bridge = createFakeBridge();
    bridge.handle('get_runtime_platform', { platform: 'windows', arch: 'arm 64' });
    const calls = stubFetch((url) =>
      url.startsWith('https://a.test') ? json({}, { status: 500 }) : json({ enabled: true, ...FLAT_ENTRY }),
    );
    const info = await checkForUpdate(bridge, new AbortController().signal, ['https://a.test', 'https://b.test']);
    expect(calls.map((call) => call.url)).toEqual([
      'https://a.test/api/update?platform=windows&arch=arm%2064',
      'https://b.test/api/update?platform=windows&arch=arm%2064',
    ]);
    expect(isUpdateAvailable(info)).toBe(true);
    // Asked once per page life.
    await checkForUpdate(bridge, new AbortController().signal, ['https://b.test']);
    expect(bridge.callsOf('get_runtime_platform')).toHaveLength(1);
  });
});
