import { registerScreen } from '../../shell/pages';
import { SettingsScreen } from './SettingsScreen';

registerScreen('settings', SettingsScreen);
