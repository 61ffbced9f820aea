import { useEffect, useRef, useState } from 'react';
import { useBridge } from '../../bridge';
import { HelpButton, type HelpContent } from '../../components/HelpPopover';
import { Modal } from '../../components/Modal';
import { errorText } from '../../api/errors';
import {
  CLONE_RESOURCE_ID,
  TYPE_LABELS,
  applyVoice,
  isAdvancedSpeechParameter,
  isKnownParameter,
  isSecretParameter,
  newId,
  normKey,
  parameterLabel,
  resourceIdOf,
  testFailureText,
  testRequest,
  usageText,
  entryKey,
  type ServiceEntry,
  type ServiceParameter,
  type ServiceType,
} from './model';
import { VoicePicker } from './VoicePicker';
import './aiServices.css';

const HELP: Record<Exclude<ServiceType, 'custom'>, HelpContent> = {
  doubao_speech: {
    title: '豆包语音密钥',
    subtitle: '用于语音转文字和 AI 配音。',
    sections: [
      {
        heading: '怎么填写',
        lines: ['到火山引擎开通豆包语音服务。', '复制 API Key，填到“密钥”这一项。', '没有填写时，不能使用语音转文字和 AI 配音。'],
      },
    ],
    link: { label: '打开豆包语音 API Keys 控制台', url: 'https://console.volcengine.com/speech/new/setting/apikeys' },
  },
  doubao_llm: {
    title: '豆包大模型密钥',
    subtitle: '用于向量模型和素材语义匹配。',
    sections: [{ heading: '怎么使用', lines: ['填写自己的 API Key，使用豆包大模型。'] }],
    link: { label: '打开火山方舟 API Keys 控制台', url: 'https://console.volcengine.com/ark/region:ark+cn-beijing/apiKey' },
  },
  pexels: {
    title: 'Pexels 素材密钥',
    subtitle: '用于联网搜索图片和视频素材。',
    sections: [
      { heading: '怎么填写', lines: ['登录 Pexels 开发者页面。', '创建 API Key，填到“密钥”这一项。', '填写后，Agent 可以按需求联网补充素材。'] },
    ],
    link: { label: '打开 Pexels API 页面', url: 'https://www.pexels.com/api/' },
  },
};

const VOICE_HELP: HelpContent = {
  title: '豆包语音音色设置',
  subtitle: '到官方音色库找到合适的音色 ID，填回 Tarvo 即可。',
  sections: [
    {
      heading: '怎么填写',
      lines: [
        '打开豆包语音官方音色库。',
        '选择要使用的音色，复制它的音色 ID。',
        '回到这里，把音色 ID 填到“音色ID”这一项。',
        '朗读语速默认 1.0，数值越大读得越快。',
        '声音大小默认 1.0，通常不需要修改。',
      ],
    },
  ],
  link: { label: '打开豆包语音官方音色库', url: 'https://www.volcengine.com/docs/6561/1257544' },
};

export interface ServiceEditorProps {
  entry: ServiceEntry;
  /** The entry is already in the list (title "编辑 API"). */
  existing: boolean;
  /** Resolves when stored; rejects with the message to show. */
  onSave(entry: ServiceEntry): Promise<void>;
  onClose(): void;
}

function ParameterRow({
  entry,
  parameter,
  advanced,
  onChange,
  onRemove,
  onPickVoice,
}: {
  entry: ServiceEntry;
  parameter: ServiceParameter;
  advanced: boolean;
  onChange(next: ServiceParameter): void;
  onRemove(): void;
  onPickVoice?: () => void;
}) {
  const [shown, setShown] = useState(false);
  const fixed = entry.type !== 'custom';
  const secret = isSecretParameter(parameter.key);
  const key = normKey(parameter.key);
  const label = parameterLabel(parameter.key);
  const numeric = advanced && (key === 'SPEECH_RATE' || key === 'VOLUME');
  return (
    <div className="param-row" data-param={parameter.key}>
      {fixed && isKnownParameter(parameter.key) ? (
        <span className="param-label">{label}</span>
      ) : (
        <input
          type="text"
          className="param-key"
          aria-label="参数名"
          placeholder="参数名"
          value={parameter.key}
          onChange={(event) => onChange({ ...parameter, key: event.target.value })}
        />
      )}
      <input
        type={numeric ? 'number' : secret && !shown ? 'password' : 'text'}
        className="param-value"
        aria-label={`${label || '参数'}值`}
        placeholder={advanced ? '可选' : '参数值'}
        autoComplete="off"
        min={numeric ? (key === 'SPEECH_RATE' ? 0.5 : 0) : undefined}
        max={numeric ? 2 : undefined}
        step={numeric ? 0.1 : undefined}
        value={parameter.value}
        onChange={(event) => onChange({ ...parameter, value: event.target.value })}
      />
      {secret && !numeric ? (
        <button type="button" className="button" onClick={() => setShown(!shown)}>
          {shown ? '隐藏' : '显示'}
        </button>
      ) : null}
      {onPickVoice ? (
        <button type="button" className="button" onClick={onPickVoice}>
          选择音色
        </button>
      ) : null}
      <button
        type="button"
        className="button"
        disabled={entry.type !== 'custom' || advanced || entry.parameters.length <= 1}
        onClick={onRemove}
      >
        删除
      </button>
    </div>
  );
}

export function ServiceEditor({ entry: initial, existing, onSave, onClose }: ServiceEditorProps) {
  const bridge = useBridge();
  const [entry, setEntry] = useState<ServiceEntry>(initial);
  const [message, setMessage] = useState('');
  const [error, setError] = useState('');
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [voiceFor, setVoiceFor] = useState<string | null>(null);
  const nameRef = useRef<HTMLInputElement>(null);

  useEffect(() => nameRef.current?.focus(), []);

  // The missing-key refusal stops being true once a key is typed.
  const hasKey = entryKey(entry) !== '';
  useEffect(() => {
    if (hasKey) {
      setError((old) => (old === '请先填写密钥。' ? '' : old));
      setMessage((old) => (old === '请先填写密钥后再测试。' ? '' : old));
    }
  }, [hasKey]);

  const setParameter = (next: ServiceParameter) =>
    setEntry((old) => ({ ...old, parameters: old.parameters.map((p) => (p.id === next.id ? next : p)) }));
  const removeParameter = (id: string) =>
    setEntry((old) => (old.parameters.length <= 1 ? old : { ...old, parameters: old.parameters.filter((p) => p.id !== id) }));

  const test = async () => {
    if (testing) return;
    const request = testRequest(entry);
    if ('message' in request) {
      setMessage(request.message);
      return;
    }
    setTesting(true);
    setMessage('正在测试...');
    try {
      const reply = await bridge.invoke<{ ok?: boolean; message?: string }>('test_ai_service_api', { input: request.input });
      setMessage(reply?.message || (reply?.ok ? '测试成功。' : '测试失败。'));
    } catch (err) {
      setMessage(testFailureText(errorText(err)));
    } finally {
      setTesting(false);
    }
  };

  const save = async () => {
    setSaving(true);
    setError('');
    try {
      await onSave(entry);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  const speech = entry.type === 'doubao_speech';
  const visible = entry.parameters.filter((p) => !isAdvancedSpeechParameter(entry, p.key));
  const advanced = entry.parameters.filter((p) => isAdvancedSpeechParameter(entry, p.key) && normKey(p.key) !== 'TTS_RESOURCE_ID');
  const help = entry.type === 'custom' ? null : HELP[entry.type];

  return (
    <>
      <Modal
        title={existing ? '编辑 API' : '添加 API'}
        subtitle={`${TYPE_LABELS[entry.type]} · ${usageText(entry)}`}
        // Escape closes only the voice picker above it.
        onClose={voiceFor ? undefined : onClose}
        unsaved={JSON.stringify(entry) !== JSON.stringify(initial)}
        closeLabel="关闭 API 设置"
        className="service-editor"
        actions={
          <>
            <button type="button" className="button" disabled={testing} onClick={() => void test()}>
              {testing ? '测试中' : '测试'}
            </button>
            <button type="button" className="button" onClick={onClose}>
              取消
            </button>
            <button type="button" className="button primary" disabled={saving} onClick={() => void save()}>
              保存
            </button>
          </>
        }
      >
        <label className="field">
          <span>服务名称</span>
          <input className="text-input"
            ref={nameRef}
            type="text"
            aria-label="服务名称"
            placeholder="例如 Pexels 免费商用素材 API"
            value={entry.name}
            onChange={(event) => setEntry({ ...entry, name: event.target.value })}
          />
        </label>
        <section aria-label="参数">
          <div className="row-title">
            <h3>参数</h3>
            {help ? <HelpButton content={help} /> : null}
            {entry.type === 'custom' ? (
              <button
                type="button"
                className="button"
                onClick={() => setEntry({ ...entry, parameters: [...entry.parameters, { id: newId('param'), key: '', value: '' }] })}
              >
                添加参数
              </button>
            ) : null}
          </div>
          {visible.map((parameter) => (
            <ParameterRow
              key={parameter.id}
              entry={entry}
              parameter={parameter}
              advanced={false}
              onChange={setParameter}
              onRemove={() => removeParameter(parameter.id)}
            />
          ))}
        </section>
        {speech ? (
          <details className="advanced-section">
            <summary>配音高级设置</summary>
            <HelpButton content={VOICE_HELP} />
            {advanced.map((parameter) => (
              <ParameterRow
                key={parameter.id}
                entry={entry}
                parameter={parameter}
                advanced
                onChange={setParameter}
                onRemove={() => undefined}
                onPickVoice={normKey(parameter.key) === 'VOICE_ID' ? () => setVoiceFor(parameter.id) : undefined}
              />
            ))}
            <p className="voice-kind">{resourceIdOf(entry) === CLONE_RESOURCE_ID ? '当前使用：豆包克隆音色' : '当前使用：豆包 AI 音色'}</p>
          </details>
        ) : null}
        {message ? (
          <p className="test-message" role="status">
            {message}
          </p>
        ) : null}
        {error ? (
          <p className="error-line" role="alert">
            {error}
          </p>
        ) : null}
      </Modal>
      {voiceFor ? (
        <VoicePicker
          onUse={(voice) => {
            setEntry((old) => applyVoice(old, voiceFor, voice));
            setVoiceFor(null);
          }}
          onClose={() => setVoiceFor(null)}
        />
      ) : null}
    </>
  );
}
