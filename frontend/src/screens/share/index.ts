import { registerScreen } from '../../shell/pages';
import { lazyScreen } from '../../shell/lazyScreen';

registerScreen('share', lazyScreen(() => import('./ShareScreen').then((m) => m.ShareScreen)));
