// Hot template previews are muted videos; this plays the demo track in step
// with whichever preview video is attached.

export const DEMO_TRACK = '/preview-audio/tarvo-preview-demo.mp3';
export const DEMO_VOLUME = 0.35;
const HAVE_FUTURE_DATA = 3;

/** What the controller uses of an audio element (an HTMLAudioElement in the page). */
export interface DemoAudio {
  src: string;
  preload: string;
  loop: boolean;
  volume: number;
  currentTime: number;
  readonly duration: number;
  readonly paused: boolean;
  play(): Promise<void> | void;
  pause(): void;
  removeAttribute(name: string): void;
  load(): void;
  addEventListener(type: string, listener: () => void): void;
}

export class DemoMusicController {
  private audio: DemoAudio | null = null;
  private video: HTMLVideoElement | null = null;
  private detachVideo: (() => void) | null = null;
  // Every play or stop takes a new number; a late play result of an older one is ignored.
  private request = 0;

  /** `onPlayingChange` hears when the music starts and stops (for the page's state). */
  constructor(
    private readonly createAudio: () => DemoAudio = () => new Audio(),
    private readonly onPlayingChange?: (playing: boolean) => void,
  ) {}

  private ensureAudio(): DemoAudio {
    if (!this.audio) {
      const audio = this.createAudio();
      audio.preload = 'auto';
      audio.loop = true;
      audio.volume = 0;
      audio.src = DEMO_TRACK;
      audio.addEventListener('loadedmetadata', () => this.sync());
      audio.addEventListener('playing', () => this.onPlayingChange?.(audio.volume > 0));
      audio.addEventListener('volumechange', () => this.onPlayingChange?.(!audio.paused && audio.volume > 0));
      audio.addEventListener('pause', () => this.onPlayingChange?.(false));
      this.audio = audio;
    }
    return this.audio;
  }

  private videoPlaying(): boolean {
    return !!this.video && !this.video.paused && !this.video.ended;
  }

  /** The music's time follows the video's, wrapped at the music's length. */
  private sync(): void {
    const audio = this.audio;
    const video = this.video;
    if (!audio || !video) return;
    const length = audio.duration;
    let time = video.currentTime;
    if (Number.isFinite(length) && length > 0) time %= length;
    try {
      audio.currentTime = Math.max(0, time);
    } catch {
      // Not seekable before its metadata; loadedmetadata syncs again.
    }
  }

  private silence(audio: DemoAudio): void {
    audio.volume = 0;
    audio.pause();
  }

  private startMusic(): void {
    const audio = this.ensureAudio();
    const request = ++this.request;
    this.sync();
    audio.volume = DEMO_VOLUME;
    Promise.resolve()
      .then(() => audio.play())
      .then(
        () => {
          if (!this.videoPlaying()) this.silence(audio);
        },
        () => {
          if (request === this.request) this.silence(audio);
        },
      );
  }

  private stopMusic(rewind = false): void {
    ++this.request;
    if (!this.audio) return;
    this.audio.pause();
    if (rewind) this.audio.currentTime = 0;
  }

  /** Inside the click that starts a preview: unlocks playback without a sound. */
  prepare(): void {
    this.detach();
    const audio = this.ensureAudio();
    audio.volume = 0;
    const request = ++this.request;
    Promise.resolve()
      .then(() => audio.play())
      .then(
        () => {
          if (!this.videoPlaying() && request === this.request) audio.pause();
        },
        () => {},
      );
  }

  /** Follows the video; attaching the video already followed changes nothing. */
  attach(video: HTMLVideoElement): void {
    if (this.video === video) return;
    this.detach();
    this.video = video;
    const mute = () => {
      video.muted = true;
      video.volume = 0;
      video.defaultMuted = true;
    };
    mute();
    let wasPlaying = false;
    const handlers: Record<string, () => void> = {
      playing: () => this.startMusic(),
      pause: () => this.stopMusic(),
      waiting: () => this.stopMusic(),
      ended: () => this.stopMusic(true),
      error: () => this.stopMusic(true),
      volumechange: () => {
        if (!video.muted || video.volume !== 0) mute();
      },
      seeking: () => {
        wasPlaying = !!this.audio && !this.audio.paused;
        this.stopMusic();
        this.sync();
      },
      seeked: () => {
        this.sync();
        if (wasPlaying && !video.paused && video.readyState >= HAVE_FUTURE_DATA) this.startMusic();
      },
    };
    for (const [type, handler] of Object.entries(handlers)) video.addEventListener(type, handler);
    this.detachVideo = () => {
      for (const [type, handler] of Object.entries(handlers)) video.removeEventListener(type, handler);
    };
    if (!video.paused && video.readyState >= HAVE_FUTURE_DATA) this.startMusic();
  }

  private detach(): void {
    const video = this.video;
    this.detachVideo?.();
    this.detachVideo = null;
    this.video = null;
    if (video) {
      video.muted = true;
      video.pause();
    }
  }

  stop(): void {
    this.detach();
    this.stopMusic(true);
  }

  dispose(): void {
    this.stop();
    if (this.audio) {
      this.audio.removeAttribute('src');
      this.audio.load();
    }
    this.audio = null;
  }

  /** The music plays (for the page's state and for tests). */
  get playing(): boolean {
    return !!this.audio && !this.audio.paused;
  }
}
