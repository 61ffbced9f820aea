import { registerScreen } from '../../shell/pages';
import { lazyScreen } from '../../shell/lazyScreen';

registerScreen('sucai', lazyScreen(() => import('./SucaiScreen').then((m) => m.SucaiScreen)));
