import { registerScreen } from '../../shell/pages';
import { lazyScreen } from '../../shell/lazyScreen';

registerScreen('account', lazyScreen(() => import('./AccountScreen').then((m) => m.AccountScreen)));
