import { useEffect, useRef, useState } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { useTabs } from '../../components/Tabs';
import { useNotices } from '../../state/notices';
import { readStored, writeStored } from '../../state/storage';
import { BUILT_IN_VOICES, USER_VOICES_KEY, addUserVoice, readUserVoices, type Voice } from './model';

const CLONE_PAGE = 'https://console.volcengine.com/speech/new/experience/clone';
const VOICE_LIBRARY = 'https://www.volcengine.com/docs/6561/1257544';

/**
 * Preview clips of the built-in voices, by voice id. We ship none of our
 * own yet, so every row offers "无试听"; a build that adds clips lists them here.
 */
export const VOICE_PREVIEWS: Readonly<Record<string, string>> = {};

export function VoicePicker({ onUse, onClose }: { onUse(voice: Voice): void; onClose(): void }) {
  const bridge = useBridge();
  const { showError } = useNotices();
  const [tab, setTab] = useState<Voice['kind']>('ai');
  const [userVoices, setUserVoices] = useState<Voice[]>(() => readUserVoices(readStored(USER_VOICES_KEY)));
  const [name, setName] = useState('');
  const [voiceId, setVoiceId] = useState('');
  const [playing, setPlaying] = useState<string | null>(null);
  const audio = useRef<HTMLAudioElement | null>(null);

  const stop = () => {
    audio.current?.pause();
    audio.current = null;
    setPlaying(null);
  };

  useEffect(() => stop, []);

  const switchTab = (next: Voice['kind']) => {
    stop();
    setName('');
    setVoiceId('');
    setTab(next);
  };

  const preview = (voice: Voice) => {
    const url = VOICE_PREVIEWS[voice.voice_id];
    if (!url) return;
    stop();
    const player = new Audio(url);
    audio.current = player;
    player.onended = () => setPlaying(null);
    player.onerror = () => setPlaying(null);
    setPlaying(voice.voice_id);
    player.play().catch(() => setPlaying(null));
  };

  const store = (voices: Voice[]) => {
    setUserVoices(voices);
    writeStored(USER_VOICES_KEY, JSON.stringify(voices));
  };

  const builtInIds = new Set(BUILT_IN_VOICES.map((v) => v.voice_id));
  const rows: { voice: Voice; builtIn: boolean }[] =
    tab === 'ai'
      ? [
          ...BUILT_IN_VOICES.map((voice) => ({ voice, builtIn: true })),
          ...userVoices.filter((v) => v.kind === 'ai' && !builtInIds.has(v.voice_id)).map((voice) => ({ voice, builtIn: false })),
        ]
      : userVoices.filter((v) => v.kind === 'clone').map((voice) => ({ voice, builtIn: false }));
  const clone = tab === 'clone';

  const openPage = (url: string) => bridge.opener.openUrl(url).catch(showError);
  const tabs = useTabs<Voice['kind']>(['ai', 'clone'], tab, switchTab);

  return (
    <Modal title="选择豆包音色" subtitle="点击“使用”，可自动切换音色" onClose={onClose} closeLabel="关闭音色选择" className="voice-picker">
      <div className="segmented" aria-label="豆包音色类型" {...tabs.listProps}>
        <button className="button" type="button" {...tabs.tabProps('ai')}>
          豆包 AI 音色
        </button>
        <button className="button" type="button" {...tabs.tabProps('clone')}>
          豆包克隆音色
        </button>
      </div>
      <div className="voice-panel" {...tabs.panelProps}>
        {rows.length === 0 ? <p className="empty-line">暂未添加克隆音色，请在下方添加。</p> : null}
        <ul className="voice-list">
          {rows.map(({ voice, builtIn }) => (
            <li key={`${voice.kind}:${voice.voice_id}`} className="voice-row" data-voice={voice.voice_id}>
              <strong>{voice.name || voice.voice_id}</strong>
              {VOICE_PREVIEWS[voice.voice_id] ? (
                <button type="button" className="button" onClick={() => (playing === voice.voice_id ? stop() : preview(voice))}>
                  {playing === voice.voice_id ? '播放中' : '试听'}
                </button>
              ) : (
                <button type="button" className="button" disabled>
                  无试听
                </button>
              )}
              <button
                type="button"
                className="button primary"
                onClick={() => {
                  stop();
                  onUse(voice);
                }}
              >
                使用
              </button>
              {!builtIn ? (
                <button
                  type="button"
                  className="button"
                  onClick={() => store(userVoices.filter((v) => !(v.kind === voice.kind && v.voice_id === voice.voice_id)))}
                >
                  删除
                </button>
              ) : null}
              <span className="voice-line">{`${voice.kind === 'clone' ? '克隆音色' : builtIn ? '内置 AI 音色' : '自定义 AI 音色'} · ${voice.voice_id}`}</span>
            </li>
          ))}
        </ul>
        <section className="voice-add" aria-label={clone ? '添加豆包克隆音色' : '添加豆包 AI 音色'}>
          <h3>{clone ? '添加豆包克隆音色' : '添加豆包 AI 音色'}</h3>
          <button type="button" className="link-button" onClick={() => void openPage(clone ? CLONE_PAGE : VOICE_LIBRARY)}>
            {clone ? '打开官方声音克隆' : '打开官方音色库'}
          </button>
          <p>
            {clone
              ? '先在火山引擎完成声音克隆，再保存克隆音色 ID；使用时自动切换到声音复刻 2.0。'
              : '保存常用的豆包 AI 音色 ID；使用时自动切换到语音合成 2.0。'}
          </p>
          <div className="dir-row">
            <input className="text-input"
              type="text"
              aria-label="音色名称"
              placeholder={clone ? '克隆 音色名称，可选' : 'AI 音色名称，可选'}
              value={name}
              onChange={(event) => setName(event.target.value)}
            />
            <input className="text-input"
              type="text"
              aria-label="音色 ID"
              placeholder={clone ? '克隆 音色 ID' : 'AI 音色 ID'}
              value={voiceId}
              onChange={(event) => setVoiceId(event.target.value)}
            />
            <button
              type="button"
              className="button"
              disabled={!voiceId.trim()}
              onClick={() => {
                store(addUserVoice(userVoices, tab, name, voiceId));
                setName('');
                setVoiceId('');
              }}
            >
              添加
            </button>
          </div>
        </section>
      </div>
    </Modal>
  );
}
