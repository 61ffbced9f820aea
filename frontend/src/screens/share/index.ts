import { registerScreen } from '../../shell/pages';
import { ShareScreen } from './ShareScreen';

registerScreen('share', ShareScreen);
