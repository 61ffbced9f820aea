import { registerScreen } from '../../shell/pages';
import { lazyScreen } from '../../shell/lazyScreen';

registerScreen('discover', lazyScreen(() => import('./OnlinePresetsScreen').then((m) => m.OnlinePresetsScreen)));
