// What the user can have the cache clean-up remove; keys are the native
// clear_cache option names.

export type CacheOptionKey =
  | 'update_packages'
  | 'preset_temp_files'
  | 'runtime_downloads'
  | 'template_tests'
  | 'ai_editing_requests'
  | 'agent_context'
  | 'workbench_records'
  | 'backups';

export type CacheOptions = Record<CacheOptionKey, boolean>;

export interface CacheOptionInfo {
  key: CacheOptionKey;
  label: string;
  group: 'safe' | 'advanced';
  /** Ticked each time the dialog opens. */
  byDefault: boolean;
}

export const CACHE_OPTIONS: readonly CacheOptionInfo[] = [
  { key: 'update_packages', label: '更新安装包', group: 'safe', byDefault: true },
  { key: 'preset_temp_files', label: '预设下载和导入临时文件', group: 'safe', byDefault: true },
  { key: 'runtime_downloads', label: 'AI 运行环境下载包', group: 'safe', byDefault: true },
  { key: 'template_tests', label: '模板测试临时文件', group: 'safe', byDefault: true },
  { key: 'ai_editing_requests', label: 'Agent 临时请求记录', group: 'safe', byDefault: true },
  { key: 'agent_context', label: 'Agent 上下文索引', group: 'safe', byDefault: true },
  { key: 'workbench_records', label: '最近工作台记录', group: 'advanced', byDefault: false },
  { key: 'backups', label: '备份文件', group: 'advanced', byDefault: false },
];

export function defaultCacheOptions(): CacheOptions {
  return Object.fromEntries(CACHE_OPTIONS.map((option) => [option.key, option.byDefault])) as CacheOptions;
}
