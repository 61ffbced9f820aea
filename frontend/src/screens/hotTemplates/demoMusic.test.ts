import { describe, expect, it } from 'vitest';
import { DEMO_TRACK, DEMO_VOLUME, DemoMusicController, type DemoAudio } from './demoMusic';

class FakeAudio extends EventTarget implements DemoAudio {
  src = '';
  preload = '';
  loop = false;
  volume = 1;
  currentTime = 0;
  duration = Number.NaN;
  paused = true;
  plays = 0;
  refuse = false;
  play() {
    this.plays += 1;
    if (this.refuse) return Promise.reject(new Error('not allowed'));
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
  removeAttribute(name: string) {
    if (name === 'src') this.src = '';
  }
  load() {}
}

// A video element whose playing state the test sets.
function fakeVideo() {
  const video = document.createElement('video');
  let paused = true;
  let readyState = 0;
  Object.defineProperty(video, 'paused', { get: () => paused });
  Object.defineProperty(video, 'readyState', { get: () => readyState });
  video.pause = () => {
    paused = true;
  };
  return {
    video,
    play(time = 0) {
      paused = false;
      readyState = 4;
      video.currentTime = time;
      video.dispatchEvent(new Event('playing'));
    },
    set(state: { paused?: boolean; time?: number }) {
      if (state.paused !== undefined) paused = state.paused;
      if (state.time !== undefined) video.currentTime = state.time;
    },
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('demo music controller', () => {
  it('plays the demo track in step with the playing preview and stops with it', async () => {
    const audio = new FakeAudio();
    const controller = new DemoMusicController(() => audio);
    controller.prepare();
    await settle();
    // Unlocked silently, then paused: no video plays yet.
    expect(audio.src).toBe(DEMO_TRACK);
    expect(audio.loop).toBe(true);
    expect(audio.volume).toBe(0);
    expect(audio.paused).toBe(true);

    const v = fakeVideo();
    controller.attach(v.video);
    expect(v.video.muted).toBe(true);
    audio.duration = 10;
    v.play(23);
    await settle();
    expect(audio.paused).toBe(false);
    expect(audio.volume).toBe(DEMO_VOLUME);
    expect(audio.currentTime).toBe(3);

    // The page attaching the same video again (a re-render) leaves it playing.
    controller.attach(v.video);
    expect(v.video.paused).toBe(false);
    expect(audio.paused).toBe(false);

    // The user unmutes the video: it is muted again.
    v.video.muted = false;
    v.video.dispatchEvent(new Event('volumechange'));
    expect(v.video.muted).toBe(true);

    v.set({ paused: true });
    v.video.dispatchEvent(new Event('pause'));
    expect(audio.paused).toBe(true);

    controller.stop();
    expect(audio.currentTime).toBe(0);
    // A detached video's events no longer start the music.
    v.play(1);
    await settle();
    expect(audio.paused).toBe(true);
  });

  it('resumes after a seek only when the music was playing, and silences a refused play', async () => {
    const audio = new FakeAudio();
    const controller = new DemoMusicController(() => audio);
    const v = fakeVideo();
    controller.attach(v.video);
    v.play(0);
    await settle();
    expect(audio.paused).toBe(false);
    v.video.dispatchEvent(new Event('seeking'));
    expect(audio.paused).toBe(true);
    v.set({ time: 4 });
    v.video.dispatchEvent(new Event('seeked'));
    await settle();
    expect(audio.paused).toBe(false);
    expect(audio.currentTime).toBe(4);

    audio.pause();
    audio.refuse = true;
    v.video.dispatchEvent(new Event('playing'));
    await settle();
    expect(audio.volume).toBe(0);
    expect(audio.paused).toBe(true);

    controller.dispose();
    expect(audio.src).toBe('');
    expect(controller.playing).toBe(false);
  });
});
