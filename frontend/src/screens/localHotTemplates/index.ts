import { registerScreen } from '../../shell/pages';
import { LocalHotTemplatesScreen } from './LocalHotTemplatesScreen';

registerScreen('hotTemplates', LocalHotTemplatesScreen);
