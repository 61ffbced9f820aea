import { screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { renderApp } from '../../test/renderApp';
import './index';

afterEach(() => {
  window.history.replaceState(null, '', '/');
});

describe('the editor as a sub-page', () => {
  it('opens from the address hash for its slug and closes when the rail is used', async () => {
    const bridge = createFakeBridge();
    bridge.handle('load_draft_template_editor', (args: Record<string, unknown>) => ({
      manifest: { display_name: `模板 ${String(args.slug)}` },
      analysis: {},
      template_dir: '',
      manifest_path: '',
      analysis_path: '',
      validation: { valid: true, errors: [], warnings: [] },
    }));
    window.history.replaceState(null, '', '/#draft-template/%E6%BC%94%E7%A4%BA');
    renderApp(bridge);
    await screen.findByRole('heading', { name: '模板 演示' });
    expect(bridge.callsOf('load_draft_template_editor')).toEqual([{ slug: '演示' }]);

    await userEvent.setup().click(screen.getAllByRole('button', { name: '设置' })[0]);
    expect(screen.queryByRole('heading', { name: '模板 演示' })).toBeNull();
    expect(window.location.hash).toBe('');
  });
});
