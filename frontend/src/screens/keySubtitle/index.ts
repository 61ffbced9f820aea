import { registerSubPage } from '../../shell/subPages';
import { lazyScreen } from '../../shell/lazyScreen';
import { showEditingSettingsTab } from '../videoTemplates/lastTab';
import { KEY_SUBTITLE_PRESETS } from '../presets/open';

const screen = lazyScreen(() => import('./KeySubtitlePresetsScreen').then((m) => m.KeySubtitlePresetsScreen));
registerSubPage(KEY_SUBTITLE_PRESETS, 'videoTemplates', screen, {
  page: 'aiPresets',
  onReturn: showEditingSettingsTab,
});
