import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { selectBridge } from './bridge';
import './screens';
import './styles.css';

// Chosen once, before anything renders: the web host's secret leaves the address bar here.
const bridge = selectBridge();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App bridge={bridge} />
  </StrictMode>,
);
