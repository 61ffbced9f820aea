import { useEffect, useRef } from 'react';
import type { Analysis } from './model';

interface Props {
  analysis: Analysis;
  time: number;
  duration: number;
  onSeek: (seconds: number) => void;
}

const HEIGHT = 96;

/** The peak envelope with the silence periods shaded and the play head. */
export function Waveform({ analysis, time, duration, onSeek }: Props) {
  const canvas = useRef<HTMLCanvasElement | null>(null);

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext('2d');
    if (!el || !ctx) return;
    const width = el.clientWidth || 900;
    el.width = width;
    el.height = HEIGHT;
    ctx.clearRect(0, 0, width, HEIGHT);
    const total = duration > 0 ? duration : 1;
    ctx.fillStyle = 'rgba(120, 130, 150, 0.25)';
    for (const s of analysis.silences) {
      ctx.fillRect((s.start / total) * width, 0, ((s.end - s.start) / total) * width, HEIGHT);
    }
    ctx.fillStyle = '#00a3ad';
    const n = analysis.peaks.length || 1;
    const bar = width / n;
    analysis.peaks.forEach((p, i) => {
      const h = Math.max(1, p * (HEIGHT - 4));
      ctx.fillRect(i * bar, (HEIGHT - h) / 2, Math.max(1, bar), h);
    });
    ctx.fillStyle = '#e5484d';
    ctx.fillRect(Math.min(width - 2, (time / total) * width), 0, 2, HEIGHT);
  }, [analysis, time, duration]);

  return (
    <canvas
      ref={canvas}
      className="wb-canvas"
      role="img"
      aria-label="音频波形"
      data-peaks={analysis.peaks.length}
      data-silences={analysis.silences.length}
      onClick={(e) => {
        const rect = e.currentTarget.getBoundingClientRect();
        if (rect.width > 0 && duration > 0) onSeek(((e.clientX - rect.left) / rect.width) * duration);
      }}
    />
  );
}
