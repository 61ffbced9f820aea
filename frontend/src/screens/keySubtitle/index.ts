import { registerSubPage } from '../../shell/subPages';
import { showEditingSettingsTab } from '../videoTemplates/lastTab';
import { KEY_SUBTITLE_PRESETS } from '../presets/open';
import { KeySubtitlePresetsScreen } from './KeySubtitlePresetsScreen';

registerSubPage(KEY_SUBTITLE_PRESETS, 'videoTemplates', KeySubtitlePresetsScreen, {
  page: 'aiPresets',
  onReturn: showEditingSettingsTab,
});
