import { registerSubPage } from '../../shell/subPages';
import { KEY_SUBTITLE_PRESETS } from './open';
import { KeySubtitlePresetsScreen } from './KeySubtitlePresetsScreen';

registerSubPage(KEY_SUBTITLE_PRESETS, 'videoTemplates', KeySubtitlePresetsScreen);
