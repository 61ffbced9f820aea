import { useEffect, useMemo, useRef, useState } from 'react';
import { DemoMusicController } from './demoMusic';
import type { HotTemplateItem } from './model';

/**
 * The one preview that plays: a card's own or the large one, with the demo
 * music beside it. The large one gives the focus back to the pill that opened it.
 */
export function useHotPreview() {
  const [playing, setPlaying] = useState<string | null>(null);
  const [enlarged, setEnlarged] = useState<HotTemplateItem | null>(null);
  const pillRef = useRef<HTMLButtonElement | null>(null);
  const [musicPlaying, setMusicPlaying] = useState(false);
  const music = useMemo(() => new DemoMusicController(undefined, setMusicPlaying), []);

  useEffect(() => () => music.dispose(), [music]);

  const stopPreview = () => {
    music.stop();
    setPlaying(null);
  };

  const togglePreview = (item: HotTemplateItem) => {
    const key = `hot:${item.slug}`;
    if (playing === key) {
      music.stop();
      setPlaying(null);
    } else {
      music.prepare();
      setPlaying(key);
    }
  };

  // Opening the large preview stops the card's own; the click unlocks the music.
  const openEnlarged = (item: HotTemplateItem, pill: HTMLButtonElement) => {
    pillRef.current = pill;
    music.stop();
    setPlaying(null);
    music.prepare();
    setEnlarged(item);
  };

  const closeEnlarged = () => {
    setEnlarged(null);
    pillRef.current?.focus();
  };

  return { playing, musicPlaying, music, stopPreview, togglePreview, enlarged, openEnlarged, closeEnlarged };
}
