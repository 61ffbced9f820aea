import { registerScreen } from '../../shell/pages';
import { VideoTemplatesScreen } from './VideoTemplatesScreen';

registerScreen('videoTemplates', VideoTemplatesScreen);
