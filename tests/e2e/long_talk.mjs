// A workbench task of a long talk: `words` words of 0.08 s, `perLine` to a
// line (under 1000 s, so the times stay plain seconds), over a short silent
// source made by ffmpeg. For the long-talk tests and the page benchmark.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const WORD_SECONDS = 0.08;

export function makeLongTalkTask(dir, { words, perLine, text = (idx) => `w${idx}` }) {
  mkdirSync(join(dir, 'input'), { recursive: true });
  mkdirSync(join(dir, 'speech'), { recursive: true });
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'anullsrc=r=16000:cl=mono', '-t', '2',
    '-c:a', 'libmp3lame', '-b:a', '32k', join(dir, 'input', 'source.mp3')]);
  const at = (n) => +(n * WORD_SECONDS).toFixed(2);
  const segments = [];
  for (let line = 0; line < words / perLine; line++) {
    const lineWords = [];
    for (let k = 0; k < perLine; k++) {
      const idx = line * perLine + k;
      lineWords.push({ idx, text: text(idx), start: at(idx), end: at(idx + 1) });
    }
    segments.push({ start: lineWords[0].start, end: lineWords[perLine - 1].end,
      text: lineWords.map((w) => w.text).join(''), words: lineWords });
  }
  writeFileSync(join(dir, 'speech', 'segments.json'), JSON.stringify({ segments }));
  return dir;
}
