// A browser has no native file dialog that yields local paths, so the web
// host asks for them in a small modal of our own.

import type { OpenDialogOptions } from './types';

function describeFilters(options: OpenDialogOptions): string {
  const extensions = (options.filters ?? []).flatMap((filter) => filter.extensions);
  if (extensions.length === 0) return options.foldersToo ? '可以是文件或文件夹' : '';
  const types = extensions.map((ext) => '.' + ext).join('、');
  return options.foldersToo ? `支持 ${types} 文件或文件夹` : `支持的类型：${types}`;
}

export function promptForPaths(options: OpenDialogOptions = {}, doc: Document = document): Promise<string[] | null> {
  return new Promise((resolve) => {
    const layer = doc.createElement('div');
    layer.className = 'modal-layer';
    const theme = doc.documentElement.dataset.theme;
    if (theme) layer.dataset.theme = theme;

    const backdrop = doc.createElement('div');
    backdrop.className = 'modal-backdrop';
    const dialog = doc.createElement('div');
    dialog.className = 'modal path-prompt';
    dialog.setAttribute('role', 'dialog');
    dialog.setAttribute('aria-modal', 'true');

    const title = doc.createElement('h2');
    title.className = 'modal-title';
    title.id = 'path-prompt-title';
    title.textContent = options.title ?? (options.directory ? '输入文件夹路径' : '输入文件路径');
    dialog.setAttribute('aria-labelledby', title.id);

    const hint = doc.createElement('p');
    hint.className = 'modal-subtitle';
    hint.textContent = [options.multiple ? '每行一个路径' : '请输入完整路径', describeFilters(options)]
      .filter(Boolean)
      .join('，');

    const field = options.multiple ? doc.createElement('textarea') : doc.createElement('input');
    field.className = 'path-prompt-field';
    field.setAttribute('aria-label', '路径');
    if (field instanceof HTMLTextAreaElement) field.rows = 4;

    const actions = doc.createElement('div');
    actions.className = 'modal-actions';
    const cancel = doc.createElement('button');
    cancel.type = 'button';
    cancel.className = 'button';
    cancel.textContent = '取消';
    const confirm = doc.createElement('button');
    confirm.type = 'button';
    confirm.className = 'button primary';
    confirm.textContent = '确定';
    actions.append(cancel, confirm);

    dialog.append(title, hint, field, actions);
    backdrop.append(dialog);
    layer.append(backdrop);
    doc.body.append(layer);
    field.focus();

    const finish = (value: string[] | null) => {
      layer.remove();
      resolve(value);
    };
    const submit = () => {
      const paths = field.value
        .split(/\r?\n/)
        .map((line) => line.trim())
        .filter(Boolean);
      const chosen = options.multiple ? paths : paths.slice(0, 1);
      finish(chosen.length > 0 ? chosen : null);
    };

    cancel.addEventListener('click', () => finish(null));
    confirm.addEventListener('click', submit);
    backdrop.addEventListener('mousedown', (event) => {
      if (event.target === backdrop) finish(null);
    });
    // The prompt is the top layer: its keys stay here, so Escape does not
    // also reach (and close) the dialog that asked for the path.
    layer.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        event.stopPropagation();
        event.preventDefault();
        finish(null);
      } else if (event.key === 'Enter' && !options.multiple) {
        event.stopPropagation();
        submit();
      }
    });
  });
}
