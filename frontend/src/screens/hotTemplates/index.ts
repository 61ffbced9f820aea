import { registerScreen } from '../../shell/pages';
import { HotTemplatesScreen } from './HotTemplatesScreen';

registerScreen('hotTemplates', HotTemplatesScreen);
