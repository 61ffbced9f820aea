// Runs while the page's markup is read, before anything is painted: the frame
// index.html draws at once (rail, brand, title bar, empty content) takes the
// stored theme and rail width, so that it looks as the first render will and
// the switch to the live shell does not flicker. The keys are those of
// src/state/theme.tsx and src/state/windowMode.tsx.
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
  if (!wide) {
    var rail = root.querySelector('.rail');
    var wordmark = root.querySelector('.rail-wordmark');
    if (rail) rail.className = 'rail';
    if (wordmark) wordmark.remove();
  }
})();
