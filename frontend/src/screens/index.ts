// Importing a screen module registers it with the shell.
import './home';
import './settings';
import './about';
import './account';
import './draftTemplateEditor';
import './layout';
import './sucai';
import './localPresets';
import './hotTemplates';
import './videoTemplates';
import './covers';
import './onlinePresets';
import './keySubtitle';
import './share';
