import { registerScreen } from '../../shell/pages';
import { SucaiScreen } from './SucaiScreen';

registerScreen('sucai', SucaiScreen);
