import { registerScreen } from '../../shell/pages';
import { AccountScreen } from './AccountScreen';

registerScreen('account', AccountScreen);
