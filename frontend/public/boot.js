// Runs while the page's markup is read, before anything is painted: the frame
// index.html draws at once (rail, brand, title bar, the home's fixed text)
// takes the stored theme and rail width, so that it looks as the first render
// will and the switch to the live shell does not flicker. The keys are those
// of src/state/theme.tsx and src/state/windowMode.tsx. An address that opens
// a sub-page (the pattern of src/shell/subPages.tsx) starts on that page, not
// on the home: its text is not drawn then.
//
// The built page names its scripts in meta elements (vite.config.ts); they
// are started here once that frame is on screen, so compiling them does not
// hold it back, and so are the frame's pictures (named in data-src), whose
// fetching and decoding held it back too. A window that is not shown paints
// nothing: a timer starts them after a while without a paint (a window shown
// later paints at once).
(function () {
  var entry = document.querySelector('meta[name="tarvo-entry"]');
  var started = false;
  function start() {
    if (started) return;
    started = true;
    var pictures = document.querySelectorAll('#root img[data-src]');
    for (var p = 0; p < pictures.length; p++) pictures[p].src = pictures[p].getAttribute('data-src');
    // The development server's page starts its entry itself.
    if (!entry) return;
    var imports = document.querySelectorAll('meta[name="tarvo-entry-import"]');
    for (var i = 0; i < imports.length; i++) {
      var link = document.createElement('link');
      link.rel = 'modulepreload';
      link.crossOrigin = '';
      link.href = imports[i].content;
      document.head.append(link);
    }
    var script = document.createElement('script');
    script.type = 'module';
    script.crossOrigin = '';
    script.src = entry.content;
    document.head.append(script);
  }
  // The first contentful paint is reported once that frame is shown; where
  // it is not reported, the task after the next frame comes close to it.
  try {
    new window.PerformanceObserver(function (list, observer) {
      if (list.getEntriesByName('first-contentful-paint').length === 0) return;
      observer.disconnect();
      start();
    }).observe({ type: 'paint', buffered: true });
  } catch {
    window.requestAnimationFrame(function () {
      window.setTimeout(start, 0);
    });
  }
  window.setTimeout(start, 1000);
})();

(function () {
  var root = document.getElementById('root');
  var theme = 'light';
  var wide = true;
  try {
    theme = window.localStorage.getItem('korrindo.theme') === 'dark' ? 'dark' : 'light';
    wide = window.localStorage.getItem('korrindo.windowWide') !== 'false';
  } catch {
    // Storage refused (a locked-down web view): the defaults, as the page uses.
  }
  document.documentElement.dataset.theme = theme;
  if (!root) return;
  root.dataset.theme = theme;
  if (/^#[a-z][a-z0-9-]*\/./.test(window.location.hash)) {
    var home = root.querySelector('.home-screen');
    if (home) home.remove();
  }
  if (!wide) {
    var rail = root.querySelector('.rail');
    var wordmark = root.querySelector('.rail-wordmark');
    if (rail) {
      // Drawn narrow at once: the rail's width transition is for the user's
      // toggle, not for a frame that may already have been laid out wide.
      rail.style.transition = 'none';
      rail.className = 'rail';
    }
    if (wordmark) wordmark.remove();
  }
})();
