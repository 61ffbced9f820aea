import { registerScreen } from '../../shell/pages';
import { lazyScreen } from '../../shell/lazyScreen';

registerScreen('about', lazyScreen(() => import('./AboutScreen').then((m) => m.AboutScreen)));
