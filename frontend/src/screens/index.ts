// Importing a screen module registers it with the shell.
import './settings';
import './about';
import './account';
import './draftTemplateEditor';
