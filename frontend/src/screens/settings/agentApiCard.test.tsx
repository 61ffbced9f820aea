import { screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { renderApp } from '../../test/renderApp';

const card = () => screen.getByRole('heading', { name: '启动 AI 剪辑' }).closest('section') as HTMLElement;

describe('the AI editing card', () => {
  it('tells the user when the local agent API does not run, with the reason', async () => {
    const bridge = createFakeBridge();
    const reason = 'AI 剪辑本地 API 启动失败：端口 17651 不可用（Address already in use），可能已被本机其他程序或其他用户的客户端占用。';
    bridge.handle('get_agent_api_context', { port: 17651, agent_api_available: false, agent_api_unavailable_reason: reason });
    renderApp(bridge);
    await waitFor(() => expect(within(card()).getByText(reason)).toBeTruthy());
    expect(within(card()).getByText('本地 API 未运行')).toBeTruthy();
  });

  it('shows the switch as usual while the API runs', async () => {
    const bridge = createFakeBridge();
    bridge.handle('get_agent_api_context', { port: 17651, agent_api_available: true, agent_api_unavailable_reason: null });
    renderApp(bridge);
    await waitFor(() => expect(bridge.callsOf('get_agent_api_context').length).toBeGreaterThan(0));
    expect(within(card()).getByText('允许 Agent 调用青禾 Tarvo')).toBeTruthy();
    expect(within(card()).queryByText('本地 API 未运行')).toBeNull();
  });
});
