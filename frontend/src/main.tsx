import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { selectBridge } from './bridge';
import './screens';
import { runStartup } from './state/startup';
import './styles.css';

// Chosen once, before anything renders: the web host's secret leaves the address bar here.
const bridge = selectBridge();

// The settings mirror and the session are loaded before the first render.
void runStartup(bridge).then((startup) => {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <App bridge={bridge} startup={startup} />
    </StrictMode>,
  );
});
