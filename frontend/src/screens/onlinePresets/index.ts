import { registerScreen } from '../../shell/pages';
import { OnlinePresetsScreen } from './OnlinePresetsScreen';

registerScreen('discover', OnlinePresetsScreen);
