import { registerScreen } from '../../shell/pages';
import { lazyScreen } from '../../shell/lazyScreen';

registerScreen('hotTemplates', lazyScreen(() => import('./HotTemplatesScreen').then((m) => m.HotTemplatesScreen)));
