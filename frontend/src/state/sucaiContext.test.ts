import { beforeEach, describe, expect, it } from 'vitest';
import { createFakeBridge } from '../bridge/fake';
import { saveAgentContextFile } from './agentContext';
import { DEFAULT_LIBRARY_KEY, SELECTED_COLLECTION_KEY, SELECTED_LIBRARY_KEY, sucaiContext } from './sucaiContext';

const status = {
  db_path: '\\\\?\\C:\\data\\tarvo-sucai.db',
  libraries: [
    { id: 'lib_002', name: '新', root_path: '\\\\?\\UNC\\nas\\media\\新' },
    { id: 'lib_001', name: '旧', root_path: '/media/旧' },
  ],
  collections: [{ id: 'c1', library_id: 'lib_001', name: '海边' }],
};

beforeEach(() => window.localStorage.clear());

describe('material-library context of the agent', () => {
  it('names the context library, its collection and the policy', () => {
    window.localStorage.setItem(SELECTED_LIBRARY_KEY, 'lib_001');
    window.localStorage.setItem(SELECTED_COLLECTION_KEY, 'c1');
    expect(sucaiContext(status)).toEqual({
      db_path: 'C:\\data\\tarvo-sucai.db',
      library_id: 'lib_001',
      library_name: '旧',
      library_root: '/media/旧',
      current_library_id: 'lib_001',
      current_library_name: '旧',
      current_library_root: '/media/旧',
      collection_id: 'c1',
      collection_name: '海边',
      analysis_batch_limit: 10,
      matching_policy: { enabled: true, mode: 'smart', recent_video_count: 10, max_usage_count: 1, fallback: 'least_used' },
    });
    // The default library wins; the collection of another library is not carried.
    window.localStorage.setItem(DEFAULT_LIBRARY_KEY, 'lib_002');
    expect(sucaiContext(status)).toMatchObject({ library_id: 'lib_002', library_root: '\\\\nas\\media\\新', collection_id: '' });
  });

  it('is null without a database path or a library', () => {
    expect(sucaiContext(null)).toBeNull();
    expect(sucaiContext({ ...status, db_path: '' })).toBeNull();
    expect(sucaiContext({ ...status, libraries: [] })).toBeNull();
  });

  it('is sent with agent-context.json, or null when the status cannot be read', async () => {
    const bridge = createFakeBridge();
    bridge.handle('save_agent_context_file', { agent_context_file: '/d/agent-context.json' });
    expect(await saveAgentContextFile(bridge)).toBe('/d/agent-context.json');
    expect((bridge.callsOf('save_agent_context_file')[0].input as { sucai_context: unknown }).sucai_context).toBeNull();
    bridge.handle('get_sucai_db_status', status);
    await saveAgentContextFile(bridge);
    expect((bridge.callsOf('save_agent_context_file')[1].input as { sucai_context: { library_id: string } }).sucai_context.library_id).toBe(
      'lib_001',
    );
    expect(bridge.callsOf('get_sucai_db_status')).toEqual([{ materialLimit: 0 }, { materialLimit: 0 }]);
  });
});

describe('library line of the prompts', () => {
  it('names the context library and its chosen collection, and is empty without libraries', async () => {
    const { promptLibraryLine, readPromptLibraryLine } = await import('./sucaiContext');
    // Without choices: the last library of the list.
    expect(promptLibraryLine(status)).toBe('素材库：旧');
    window.localStorage.setItem(SELECTED_COLLECTION_KEY, 'c1');
    expect(promptLibraryLine(status)).toBe('素材库：旧 / 海边');
    // A collection of another library is not named.
    window.localStorage.setItem(DEFAULT_LIBRARY_KEY, 'lib_002');
    expect(promptLibraryLine(status)).toBe('素材库：新');
    expect(promptLibraryLine({ libraries: [] })).toBe('');
    expect(promptLibraryLine(null)).toBe('');
    const bridge = createFakeBridge();
    bridge.fail('get_sucai_db_status', '素材库读取失败：x');
    expect(await readPromptLibraryLine(bridge)).toBe('');
    bridge.handle('get_sucai_db_status', status);
    expect(await readPromptLibraryLine(bridge)).toBe('素材库：新');
    expect(bridge.callsOf('get_sucai_db_status')).toEqual([{ materialLimit: 0 }, { materialLimit: 0 }]);
  });
});
