import { describe, expect, it } from 'vitest';
import {
  BUILT_IN_VOICES,
  addUserVoice,
  applyVoice,
  entryFromTemplate,
  entryToSave,
  inferType,
  isSecretParameter,
  newId,
  readEntries,
  readUserVoices,
  testFailureText,
  testRequest,
  usageText,
  type ServiceEntry,
} from './model';

const keysOf = (entry: ServiceEntry) => entry.parameters.map((p) => [p.key, p.value]);

describe('reading the stored list', () => {
  it('merges a later entry of a fixed type into the first, filling a blank key', () => {
    const list = readEntries(
      JSON.stringify([
        { id: 'a', type: 'doubao_speech', name: 'first', parameters: [{ id: 'p1', key: 'KEY', value: ' ' }] },
        { id: 'c', type: 'custom', name: 'c1', parameters: [{ key: 'X', value: '1' }] },
        { id: 'b', type: 'doubao_speech', name: 'second', parameters: [{ key: 'key', value: 'secret' }, { key: 'APP_ID', value: '7' }] },
        { id: 'd', type: 'custom', name: 'c2', parameters: [{ key: 'Y', value: '2' }] },
      ]),
    );
    expect(list.map((e) => e.id)).toEqual(['a', 'c', 'd']);
    expect(list[0].parameters.find((p) => p.key === 'KEY')?.value).toBe('secret');
    expect(list[0].parameters.some((p) => p.key === 'APP_ID' && p.value === '7')).toBe(true);
  });

  it('gives a tts entry with only a key all five template parameters', () => {
    const [entry] = readEntries(JSON.stringify([{ type: 'tts', name: 'x', parameters: [{ key: 'KEY', value: 'k' }] }]));
    expect(entry.type).toBe('doubao_speech');
    expect(keysOf(entry)).toEqual([
      ['KEY', 'k'],
      ['VOICE_ID', 'zh_female_vv_uranus_bigtts'],
      ['TTS_RESOURCE_ID', 'seed-tts-2.0'],
      ['SPEECH_RATE', '1.0'],
      ['VOLUME', '1.0'],
    ]);
    expect(entry.id).toMatch(/^api-[0-9a-z]+-[0-9a-z]{6}$/);
  });

  it.each([
    ['', '向量服务', 'doubao_llm'],
    ['custom', '豆包向量', 'custom'],
    ['asr', 'whatever', 'doubao_speech'],
    [undefined, 'My Pexels', 'pexels'],
    [undefined, '火山配音', 'doubao_speech'],
    [undefined, 'Minimax', 'custom'],
  ])('type %j with name %j reads as %s', (type, name, expected) => {
    expect(inferType(type, name)).toBe(expected);
  });

  it('reads anything but a list of objects as empty, and fills missing parts', () => {
    expect(readEntries('{')).toEqual([]);
    expect(readEntries('{"a":1}')).toEqual([]);
    const [entry] = readEntries(JSON.stringify([5, { name: 'n', parameters: [{ value: 'v' }] }, { name: 'm' }]));
    expect(keysOf(entry)).toEqual([['KEY', 'v']]);
  });
});

describe('saving and testing', () => {
  const custom = (parameters: [string, string][]): ServiceEntry => ({
    id: 'c',
    type: 'custom',
    name: ' 即梦 ',
    parameters: parameters.map(([key, value]) => ({ id: newId('param'), key, value })),
  });

  it.each([
    [{ ...custom([['A', '1']]), name: '  ' }, '请填写服务名称。'],
    [custom([['TOKEN', '']]), '请填写完整的参数名和参数值。'],
    [custom([['', 'v']]), '请填写完整的参数名和参数值。'],
    [{ ...entryFromTemplate('pexels') }, '请先填写密钥。'],
    [{ ...entryFromTemplate('doubao_speech') }, '请先填写密钥。'],
  ])('refuses %#', (entry, error) => {
    expect(entryToSave(entry)).toEqual({ error });
  });

  it('drops empty rows and keeps one KEY when none remain', () => {
    const saved = entryToSave(custom([['A', ' 1 '], ['', '']]));
    expect('entry' in saved && keysOf(saved.entry)).toEqual([['A', '1']]);
    const llm = entryToSave({ ...entryFromTemplate('doubao_llm') });
    expect('entry' in llm && keysOf(llm.entry)).toEqual([['KEY', '']]);
  });

  it('tests only with a key; the model without one uses the built-in service', () => {
    expect(testRequest(entryFromTemplate('pexels'))).toEqual({ message: '请先填写密钥后再测试。' });
    expect('message' in testRequest(entryFromTemplate('doubao_llm'))).toBe(true);
    const pexels = entryFromTemplate('pexels');
    pexels.parameters[0].value = ' k ';
    expect(testRequest(pexels)).toEqual({ input: { service_type: 'pexels', parameters: [{ key: 'KEY', value: 'k' }] } });
    expect(usageText(pexels)).toBe('已填写，供 Agent 调用');
  });

  it.each([
    ['KEY', true],
    ['api_key', true],
    ['Access-Key', true],
    ['Authorization', true],
    ['VOICE_ID', false],
    ['APP_ID', false],
  ])('%s is secret-looking: %s', (key, secret) => {
    expect(isSecretParameter(key)).toBe(secret);
  });
});

describe('voices', () => {
  it('a clone voice sets the clone resource, a built-in one sets it back', () => {
    const entry = entryFromTemplate('doubao_speech');
    const voiceParam = entry.parameters.find((p) => p.key === 'VOICE_ID')!;
    const clone = applyVoice(entry, voiceParam.id, { name: 'me', voice_id: 'S_abc', kind: 'clone' });
    expect(keysOf(clone).filter(([k]) => k === 'VOICE_ID' || k === 'TTS_RESOURCE_ID')).toEqual([
      ['VOICE_ID', 'S_abc'],
      ['TTS_RESOURCE_ID', 'seed-icl-2.0'],
    ]);
    const back = applyVoice(clone, voiceParam.id, BUILT_IN_VOICES[2]);
    expect(back.parameters.find((p) => p.key === 'TTS_RESOURCE_ID')?.value).toBe('seed-tts-2.0');
    expect(back.parameters.find((p) => p.key === 'VOICE_ID')?.value).toBe('zh_female_cancan_uranus_bigtts');
  });

  it('reads the user list and puts a new voice first, replacing one of the same kind and id', () => {
    const voices = readUserVoices(
      JSON.stringify([{ name: '', voice_id: 'v1', kind: 'ai' }, { name: 'x' }, { name: 'c', voice_id: 'v2', resource_id: 'seed-icl-2.0' }]),
    );
    expect(voices).toEqual([
      { name: 'v1', voice_id: 'v1', kind: 'ai' },
      { name: 'c', voice_id: 'v2', kind: 'clone' },
    ]);
    expect(addUserVoice(voices, 'ai', ' ', 'v1')).toEqual([
      { name: 'v1', voice_id: 'v1', kind: 'ai' },
      { name: 'c', voice_id: 'v2', kind: 'clone' },
    ]);
    expect(addUserVoice(voices, 'clone', 'n', 'v1')[0]).toEqual({ name: 'n', voice_id: 'v1', kind: 'clone' });
    expect(readUserVoices('nope')).toEqual([]);
  });
});

describe('a failed key test', () => {
  it.each([
    ['Pexels 测试失败：HTTP 404 {"error":{"message":"Not Found"}}', 'Pexels 测试失败：接口地址不存在（HTTP 404：Not Found）'],
    ['豆包语音测试失败：HTTP 401 {"message":"密钥错误"}', '豆包语音测试失败：密钥错误（HTTP 401）'],
    ['豆包大模型测试失败：HTTP 403 {"error":"forbidden"}', '豆包大模型测试失败：密钥无效或没有权限（HTTP 403：forbidden）'],
    ['Pexels 测试失败：HTTP 502 <html>bad gateway</html>', 'Pexels 测试失败：服务暂时不可用，请稍后再试（HTTP 502）'],
    ['Pexels 测试失败：HTTP 429 ', 'Pexels 测试失败：请求过于频繁，请稍后再试（HTTP 429）'],
    ['Pexels 测试失败：HTTP 400 [1]', 'Pexels 测试失败：服务拒绝了请求（HTTP 400）'],
    ['Pexels 测试请求失败：网络连接失败（error sending request）', 'Pexels 测试请求失败：网络连接失败（error sending request）'],
  ])('%s', (raw, shown) => {
    expect(testFailureText(raw)).toBe(shown);
  });
});
