import { registerScreen } from '../../shell/pages';
import { lazyScreen } from '../../shell/lazyScreen';

registerScreen('settings', lazyScreen(() => import('./SettingsScreen').then((m) => m.SettingsScreen)));
