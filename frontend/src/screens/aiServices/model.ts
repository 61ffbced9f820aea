// AI service entries as the page keeps them in `korrindo.thirdPartyApis`:
// reading and normalising the stored list, the service templates, labels,
// and the checks of the editor's test and save.

import { isPlainObject, looseText } from '../../api/json';

export type ServiceType = 'doubao_speech' | 'doubao_llm' | 'pexels' | 'custom';
export const FIXED_TYPES: readonly ServiceType[] = ['doubao_speech', 'doubao_llm', 'pexels'];

export interface ServiceParameter {
  id: string;
  key: string;
  value: string;
}

export interface ServiceEntry {
  id: string;
  type: ServiceType;
  name: string;
  parameters: ServiceParameter[];
}

export interface ServiceTemplate {
  type: ServiceType;
  title: string;
  defaultName: string;
  description: string;
  parameters: readonly [string, string][];
}

export const SERVICE_TEMPLATES: Record<ServiceType, ServiceTemplate> = {
  doubao_speech: {
    type: 'doubao_speech',
    title: '豆包语音',
    defaultName: '豆包语音 API',
    description: '用于语音转文字和 AI 配音，只需要填写密钥。',
    parameters: [
      ['KEY', ''],
      ['VOICE_ID', 'zh_female_vv_uranus_bigtts'],
      ['TTS_RESOURCE_ID', 'seed-tts-2.0'],
      ['SPEECH_RATE', '1.0'],
      ['VOLUME', '1.0'],
    ],
  },
  doubao_llm: {
    type: 'doubao_llm',
    title: '豆包大模型',
    defaultName: '豆包大模型 API',
    description: '用于向量模型和素材语义匹配，不填则使用 Tarvo 服务。',
    parameters: [['KEY', '']],
  },
  pexels: {
    type: 'pexels',
    title: 'Pexels 素材',
    defaultName: 'Pexels 免费商用素材 API',
    description: '用于联网搜索下载图片和视频素材，只需要填写密钥。',
    parameters: [['KEY', '']],
  },
  custom: {
    type: 'custom',
    title: '自定义 API',
    defaultName: '',
    description: '即梦、Minimax 或其他接口，自由填写参数。',
    parameters: [['', '']],
  },
};

export const TYPE_LABELS: Record<ServiceType, string> = {
  doubao_speech: '豆包语音',
  doubao_llm: '豆包大模型',
  pexels: '素材下载',
  custom: '自定义',
};

const PARAMETER_LABELS: Record<string, string> = {
  KEY: '密钥',
  API_KEY: '密钥',
  'X-API-KEY': '密钥',
  VOICE_ID: '音色ID',
  VOICE: '音色ID',
  SPEAKER: '音色ID',
  TTS_RESOURCE_ID: '配音资源ID',
  SPEECH_RATE: '朗读语速',
  VOLUME: '声音大小',
  APP_ID: '应用ID',
  APPID: '应用ID',
  'X-API-APP-ID': '应用ID',
  RESOURCE_ID: '资源ID',
  'X-API-RESOURCE-ID': '资源ID',
};

export const ADVANCED_SPEECH_KEYS: readonly string[] = ['VOICE_ID', 'TTS_RESOURCE_ID', 'SPEECH_RATE', 'VOLUME'];
export const CLONE_RESOURCE_ID = 'seed-icl-2.0';
export const AI_VOICE_RESOURCE_ID = 'seed-tts-2.0';

function normKey(key: string): string {
  return key.trim().toUpperCase();
}

export function parameterLabel(key: string): string {
  return PARAMETER_LABELS[normKey(key)] ?? key;
}

export function isKnownParameter(key: string): boolean {
  return normKey(key) in PARAMETER_LABELS;
}

const KEY_NAMES = ['KEY', 'API_KEY', 'X-API-KEY'];

/** The trimmed value of the first KEY, API_KEY or X-API-KEY parameter; "" without one. */
export function entryKey(entry: Pick<ServiceEntry, 'parameters'>): string {
  const parameter = entry.parameters.find((p) => KEY_NAMES.includes(normKey(p.key)));
  return parameter ? parameter.value.trim() : '';
}

export function usageText(entry: ServiceEntry): string {
  const hasKey = entryKey(entry) !== '';
  if (entry.type === 'doubao_llm') return hasKey ? '使用我的 Key' : '使用内置服务';
  if (entry.type === 'doubao_speech') return hasKey ? '已填写，供 Agent 调用' : '未填写密钥，暂不可用';
  return hasKey ? '已填写，供 Agent 调用' : '未填写参数';
}

const SECRET_PATTERN = /密钥|密码|token|secret|api[_ -]?key|apikey|access[_ -]?key|authorization|bearer/;

export function isSecretParameter(key: string): boolean {
  return SECRET_PATTERN.test(key.toLowerCase()) || SECRET_PATTERN.test(parameterLabel(key).toLowerCase());
}

function randomBase36(length: number): string {
  let out = '';
  while (out.length < length) out += Math.random().toString(36).slice(2);
  return out.slice(0, length);
}

export function newId(prefix: 'api' | 'param', now: number = Date.now()): string {
  return `${prefix}-${now.toString(36)}-${randomBase36(6)}`;
}

export function inferType(type: unknown, name: string): ServiceType {
  const t = typeof type === 'string' ? type : '';
  if (t === 'asr' || t === 'tts') return 'doubao_speech';
  if (t === 'doubao_speech' || t === 'doubao_llm' || t === 'pexels' || t === 'custom') return t;
  const lower = name.toLowerCase();
  if (lower.includes('pexels')) return 'pexels';
  if (['embedding', 'vector', '向量', '大模型', 'llm', 'ark'].some((w) => lower.includes(w))) return 'doubao_llm';
  if (['tts', 'asr', '火山', '豆包', 'doubao', '配音', '识别', '转写', 'voice', '语音'].some((w) => lower.includes(w))) {
    return 'doubao_speech';
  }
  return 'custom';
}

export function entryFromTemplate(type: ServiceType): ServiceEntry {
  const template = SERVICE_TEMPLATES[type];
  return {
    id: newId('api'),
    type,
    name: template.defaultName,
    parameters: template.parameters.map(([key, value]) => ({ id: newId('param'), key, value })),
  };
}

/** Adds the template parameters a fixed-type entry lacks, then merges later entries of a fixed type into the first. */
export function normalizeEntries(entries: readonly ServiceEntry[]): ServiceEntry[] {
  const out: ServiceEntry[] = [];
  const firstOfType = new Map<ServiceType, ServiceEntry>();
  for (const original of entries) {
    const entry: ServiceEntry = { ...original, parameters: original.parameters.map((p) => ({ ...p })) };
    if (entry.type !== 'custom') {
      for (const [key, value] of SERVICE_TEMPLATES[entry.type].parameters) {
        if (!entry.parameters.some((p) => normKey(p.key) === key)) entry.parameters.push({ id: newId('param'), key, value });
      }
    }
    if (entry.type === 'custom') {
      out.push(entry);
      continue;
    }
    const first = firstOfType.get(entry.type);
    if (!first) {
      firstOfType.set(entry.type, entry);
      out.push(entry);
      continue;
    }
    for (const parameter of entry.parameters) {
      const own = first.parameters.find((p) => normKey(p.key) === normKey(parameter.key));
      if (!own) first.parameters.push(parameter);
      else if (own.value.trim() === '' && parameter.value.trim() !== '') own.value = parameter.value;
    }
  }
  return out;
}

/** The objects of a stored JSON list; anything unreadable is an empty list. */
function storedRecords(stored: string | null): Record<string, unknown>[] {
  let value: unknown;
  try {
    value = JSON.parse(stored || '[]');
  } catch {
    return [];
  }
  return Array.isArray(value) ? value.filter(isPlainObject) : [];
}

/** The stored setting as entries; anything unreadable is an empty list. */
export function readEntries(stored: string): ServiceEntry[] {
  const entries: ServiceEntry[] = [];
  for (const raw of storedRecords(stored)) {
    const name = looseText(raw.name);
    const parameters = (Array.isArray(raw.parameters) ? raw.parameters : [])
      .filter(isPlainObject)
      .map((p) => ({
        id: typeof p.id === 'string' && p.id ? p.id : newId('param'),
        key: p.key === undefined || p.key === null ? 'KEY' : looseText(p.key),
        value: looseText(p.value),
      }));
    if (parameters.length === 0) parameters.push({ id: newId('param'), key: 'KEY', value: '' });
    entries.push({
      id: typeof raw.id === 'string' && raw.id ? raw.id : newId('api'),
      type: inferType(raw.type, name),
      name,
      parameters,
    });
  }
  return normalizeEntries(entries);
}

export function trimParameters(parameters: readonly ServiceParameter[]): ServiceParameter[] {
  return parameters.map((p) => ({ ...p, key: p.key.trim(), value: p.value.trim() }));
}

/** The refusal of a save, else the entry to store. */
export function entryToSave(entry: ServiceEntry): { error: string } | { entry: ServiceEntry } {
  const name = entry.name.trim();
  if (!name) return { error: '请填写服务名称。' };
  const parameters = trimParameters(entry.parameters).filter((p) => p.key !== '' || p.value !== '');
  if (entry.type === 'custom' && parameters.some((p) => (p.key === '') !== (p.value === ''))) {
    return { error: '请填写完整的参数名和参数值。' };
  }
  if ((entry.type === 'doubao_speech' || entry.type === 'pexels') && entryKey({ parameters }) === '') {
    return { error: '请先填写密钥。' };
  }
  return {
    entry: {
      ...entry,
      name,
      parameters: parameters.length > 0 ? parameters : [{ id: newId('param'), key: 'KEY', value: '' }],
    },
  };
}

export function replaceEntry(list: readonly ServiceEntry[], entry: ServiceEntry): ServiceEntry[] {
  return list.some((e) => e.id === entry.id) ? list.map((e) => (e.id === entry.id ? entry : e)) : [...list, entry];
}

export function findByType(list: readonly ServiceEntry[], type: ServiceType): ServiceEntry | undefined {
  return list.find((e) => e.type === type);
}

/** What the test does: nothing to send (with the message), or the command's input. */
export function testRequest(entry: ServiceEntry): { message: string } | { input: { service_type: string; parameters: { key: string; value: string }[] } } {
  const parameters = trimParameters(entry.parameters);
  if (entryKey({ parameters }) === '') {
    if (entry.type === 'doubao_llm') return { message: '未填写密钥时，将使用系统内置的大模型服务，无需测试。' };
    return { message: '请先填写密钥后再测试。' };
  }
  return {
    input: { service_type: entry.type, parameters: parameters.map(({ key, value }) => ({ key, value })) },
  };
}

const HAS_CHINESE = /[\u4e00-\u9fff]/;

/** The service's own sentence in an error body: `error.message`, `message`, `msg` or `error`. */
function serviceMessage(body: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return '';
  }
  if (!parsed || typeof parsed !== 'object') return '';
  const fields = parsed as Record<string, unknown>;
  const nested = fields.error && typeof fields.error === 'object' ? (fields.error as Record<string, unknown>).message : undefined;
  for (const value of [nested, fields.message, fields.msg, fields.error]) {
    if (typeof value === 'string' && value.trim()) return value.trim();
  }
  return '';
}

function statusSentence(status: number): string {
  if (status === 401 || status === 403) return '密钥无效或没有权限';
  if (status === 404) return '接口地址不存在';
  if (status === 429) return '请求过于频繁，请稍后再试';
  if (status >= 500) return '服务暂时不可用，请稍后再试';
  return '服务拒绝了请求';
}

/**
 * A failed key test as the user reads it. The native answer carries the raw
 * status and the head of the body ("Pexels 测试失败：HTTP 404 {json}"); the
 * page shows the service's own sentence when it is Chinese, else a short
 * Chinese one, with the status and the service's words after it.
 */
export function testFailureText(text: string): string {
  const match = /^(.*?测试失败：)HTTP (\d{3}) ?([\s\S]*)$/.exec(text);
  if (!match) return text;
  const [, prefix, code, body] = match;
  const status = Number(code);
  const said = serviceMessage(body);
  if (HAS_CHINESE.test(said)) return `${prefix}${said}（HTTP ${status}）`;
  return `${prefix}${statusSentence(status)}（HTTP ${status}${said ? `：${said}` : ''}）`;
}

// ---- voices ----

export interface Voice {
  name: string;
  voice_id: string;
  kind: 'ai' | 'clone';
}

export const BUILT_IN_VOICES: readonly Voice[] = (
  [
    ['vivi 2.0', 'zh_female_vv_uranus_bigtts'],
    ['小何 2.0', 'zh_female_xiaohe_uranus_bigtts'],
    ['灿灿', 'zh_female_cancan_uranus_bigtts'],
    ['鸡汤妹', 'zh_female_jitangmei_uranus_bigtts'],
    ['客服女声', 'zh_female_kefunvsheng_uranus_bigtts'],
    ['贴心女声', 'zh_female_tiexinnvsheng_uranus_bigtts'],
    ['TVB 女声', 'zh_female_tvbnv_uranus_bigtts'],
    ['温柔妈妈', 'zh_female_wenroumama_uranus_bigtts'],
    ['知性英姿', 'zh_female_zhishuaiyingzi_uranus_bigtts'],
    ['客服婉君', 'ICL_uranus_zh_female_kefuwanjun_tob'],
    ['磁性解说男', 'zh_male_cixingjieshuonan_uranus_bigtts'],
    ['解说小明', 'zh_male_jieshuoxiaoming_uranus_bigtts'],
    ['邻家男孩', 'zh_male_linjiananhai_uranus_bigtts'],
    ['少年梓辛', 'zh_male_shaonianzixin_uranus_bigtts'],
    ['四郎', 'zh_male_silang_uranus_bigtts'],
    ['孙悟空', 'zh_male_sunwukong_uranus_bigtts'],
    ['陶城', 'zh_male_taocheng_uranus_bigtts'],
    ['温暖阿虎', 'zh_male_wennuanahu_uranus_bigtts'],
    ['熊二', 'zh_male_xionger_uranus_bigtts'],
    ['悬疑解说', 'zh_male_xuanyijieshuo_uranus_bigtts'],
  ] as const
).map(([name, voice_id]) => ({ name, voice_id, kind: 'ai' as const }));

export const USER_VOICES_KEY = 'korrindo.customDoubaoVoices';

export function readUserVoices(stored: string | null): Voice[] {
  const voices: Voice[] = [];
  for (const raw of storedRecords(stored)) {
    const voiceId = looseText(raw.voice_id).trim();
    if (!voiceId) continue;
    const clone = raw.kind === 'clone' || raw.resource_id === CLONE_RESOURCE_ID;
    voices.push({ name: looseText(raw.name).trim() || voiceId, voice_id: voiceId, kind: clone ? 'clone' : 'ai' });
  }
  return voices;
}

/** The new voice first; an older one of the same kind and id goes. */
export function addUserVoice(voices: readonly Voice[], kind: Voice['kind'], name: string, voiceId: string): Voice[] {
  const id = voiceId.trim();
  const voice: Voice = { name: name.trim() || id, voice_id: id, kind };
  return [voice, ...voices.filter((v) => !(v.kind === kind && v.voice_id === id))];
}

/** Sets the calling parameter to the voice and the entry's resource id to the voice's kind. */
export function applyVoice(entry: ServiceEntry, parameterId: string, voice: Voice): ServiceEntry {
  const resource = entry.parameters.find((p) => ['TTS_RESOURCE_ID', 'RESOURCE_ID'].includes(normKey(p.key)));
  return {
    ...entry,
    parameters: entry.parameters.map((p) => {
      if (p.id === parameterId) return { ...p, value: voice.voice_id };
      if (resource && p.id === resource.id) return { ...p, value: voice.kind === 'clone' ? CLONE_RESOURCE_ID : AI_VOICE_RESOURCE_ID };
      return p;
    }),
  };
}

export function resourceIdOf(entry: ServiceEntry): string {
  return entry.parameters.find((p) => normKey(p.key) === 'TTS_RESOURCE_ID')?.value.trim() ?? '';
}

export function isAdvancedSpeechParameter(entry: ServiceEntry, key: string): boolean {
  return entry.type === 'doubao_speech' && ADVANCED_SPEECH_KEYS.includes(normKey(key));
}

export { normKey };
