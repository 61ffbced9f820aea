import { registerScreen } from '../../shell/pages';
import { HomeScreen } from './HomeScreen';

registerScreen('home', HomeScreen);
