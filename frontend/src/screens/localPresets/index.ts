import { registerScreen } from '../../shell/pages';
import { LocalPresetsScreen } from './LocalPresetsScreen';

registerScreen('local', LocalPresetsScreen);
