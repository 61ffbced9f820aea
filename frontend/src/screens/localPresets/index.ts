import { registerScreen } from '../../shell/pages';
import { lazyScreen } from '../../shell/lazyScreen';

registerScreen('local', lazyScreen(() => import('./LocalPresetsScreen').then((m) => m.LocalPresetsScreen)));
