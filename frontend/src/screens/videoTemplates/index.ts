import { registerScreen } from '../../shell/pages';
import { lazyScreen } from '../../shell/lazyScreen';

registerScreen('videoTemplates', lazyScreen(() => import('./VideoTemplatesScreen').then((m) => m.VideoTemplatesScreen)));
