import { registerScreen } from '../../shell/pages';
import { AboutScreen } from './AboutScreen';

registerScreen('about', AboutScreen);
