import { StrictMode, useLayoutEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { selectBridge, type Bridge } from './bridge';
import './screens';
import { runStartup } from './state/startup';
import './styles.css';

// The calls the screens and the shared state make as they mount (scans,
// statuses, the agent context) go out once the first frame is on screen:
// sending them costs the first frame time and changes nothing in it. They go
// in the order they were made.
let painted: (() => void) | undefined;
const firstPaint = new Promise<void>((resolve) => {
  painted = resolve;
});

function afterFirstPaint(bridge: Bridge): Bridge {
  let done = false;
  void firstPaint.then(() => {
    done = true;
  });
  const invoke: Bridge['invoke'] = (name, args) =>
    done ? bridge.invoke(name, args) : firstPaint.then(() => bridge.invoke(name, args));
  return { ...bridge, invoke };
}

/**
 * Marks the first frame painted: the task after the next frame following the
 * first commit. A window that is not shown draws no frames, so a timer lets
 * the work go after a while without one.
 */
function FirstPaint() {
  useLayoutEffect(() => {
    const release = () => painted?.();
    requestAnimationFrame(() => setTimeout(release, 0));
    const fallback = setTimeout(release, 250);
    void firstPaint.then(() => clearTimeout(fallback));
  }, []);
  return null;
}

// Chosen once, before anything renders: the web host's secret leaves the address bar here.
const bridge = selectBridge();

// The settings mirror and the session are loaded before the first render.
void runStartup(bridge).then((startup) => {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <FirstPaint />
      <App bridge={afterFirstPaint(bridge)} startup={startup} />
    </StrictMode>,
  );
});
