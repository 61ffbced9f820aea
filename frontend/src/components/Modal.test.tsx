import { fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { promptForPaths } from '../bridge/pathPrompt';
import { createFakeBridge } from '../bridge/fake';
import { AppProviders } from '../state/AppProviders';
import { Modal } from './Modal';

function Opener() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        打开对话框
      </button>
      <button type="button">页面后面的按钮</button>
      {open ? (
        <Modal title="对话框" onClose={() => setOpen(false)} closeLabel="关闭对话框" actions={<button type="button">完成</button>}>
          <input aria-label="名称" />
          <button type="button" disabled>
            不可用
          </button>
        </Modal>
      ) : null}
    </>
  );
}

describe('modal focus', () => {
  it('takes the focus, keeps Tab inside and gives the focus back on close', () => {
    render(
      <AppProviders bridge={createFakeBridge()}>
        <Opener />
      </AppProviders>,
    );
    const opener = screen.getByRole('button', { name: '打开对话框' });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole('dialog', { name: '对话框' });
    expect(document.activeElement).toBe(dialog);

    const close = screen.getByRole('button', { name: '关闭对话框' });
    const done = screen.getByRole('button', { name: '完成' });
    done.focus();
    fireEvent.keyDown(done, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
    fireEvent.keyDown(close, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(done);
    // In the middle the browser moves the focus itself.
    const name = screen.getByRole('textbox', { name: '名称' });
    name.focus();
    fireEvent.keyDown(name, { key: 'Tab' });
    expect(document.activeElement).toBe(name);

    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

function Stacked() {
  const [outer, setOuter] = useState(true);
  const [inner, setInner] = useState(true);
  const [paths, setPaths] = useState('');
  return outer ? (
    <Modal title="外层" onClose={() => setOuter(false)}>
      <button type="button" onClick={() => void promptForPaths({ directory: true }).then((p) => setPaths(String(p)))}>
        选择路径
      </button>
      <output aria-label="路径结果">{paths}</output>
      {inner ? <Modal title="内层" onClose={() => setInner(false)} /> : null}
    </Modal>
  ) : null;
}

describe('Escape closes only the top layer', () => {
  it('closes the newest dialog first, and the path prompt without the dialog behind it', async () => {
    render(
      <AppProviders bridge={createFakeBridge()}>
        <Stacked />
      </AppProviders>,
    );
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: '内层' })).toBeNull();
    expect(screen.getByRole('dialog', { name: '外层' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: '选择路径' }));
    const field = screen.getByRole('textbox', { name: '路径' });
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(screen.queryByRole('textbox', { name: '路径' })).toBeNull();
    expect(await screen.findByText('null')).toBeTruthy();
    expect(screen.getByRole('dialog', { name: '外层' })).toBeTruthy();

    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: '外层' })).toBeNull();
  });
});

function Form() {
  const [open, setOpen] = useState(true);
  const [text, setText] = useState('');
  if (!open) return <p>已关闭</p>;
  return (
    <AppProviders bridge={createFakeBridge()}>
      <Modal title="表单" onClose={() => setOpen(false)} closeLabel="关闭表单" unsaved={text !== ''}>
        <input aria-label="说明" value={text} onChange={(e) => setText(e.target.value)} />
      </Modal>
    </AppProviders>
  );
}

describe('modal with unsaved input', () => {
  it.each([
    ['the backdrop', () => fireEvent.mouseDown(screen.getAllByTestId('modal-backdrop')[0])],
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
    ['the close button', () => fireEvent.click(screen.getByRole('button', { name: '关闭表单' }))],
  ])('asks before %s throws the input away', (_, close) => {
    render(<Form />);
    fireEvent.change(screen.getByLabelText('说明'), { target: { value: '一段描述' } });
    close();
    const ask = screen.getByRole('dialog', { name: '放弃未保存的内容？' });
    fireEvent.click(within(ask).getByRole('button', { name: '继续编辑' }));
    expect((screen.getByLabelText('说明') as HTMLInputElement).value).toBe('一段描述');
    close();
    fireEvent.click(screen.getByRole('button', { name: '放弃并关闭' }));
    expect(screen.getByText('已关闭')).toBeTruthy();
  });

  it('closes at once with nothing typed', () => {
    render(<Form />);
    fireEvent.mouseDown(screen.getByTestId('modal-backdrop'));
    expect(screen.getByText('已关闭')).toBeTruthy();
  });
});
