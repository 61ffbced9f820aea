// The share page's logic: the upload run over the chosen presets and the
// records of earlier uploads as the web service lists them.
import { errorText } from '../../api/errors';
import { textOrNumber } from '../../api/json';

export interface ShareUploadRecord {
  id: string;
  originalName: string;
  createdAt: string;
  isOriginal: boolean;
  finalPresetSlug: string;
  status: string;
}

/** The `uploads` of GET /api/share-uploads/me; anything malformed is left out. */
export function parseUploadRecords(body: unknown): ShareUploadRecord[] {
  const uploads = (body as { uploads?: unknown } | null)?.uploads;
  if (!Array.isArray(uploads)) return [];
  return uploads
    .filter((item): item is Record<string, unknown> => typeof item === 'object' && item !== null)
    .map((item) => ({
      id: textOrNumber(item.id),
      originalName: textOrNumber(item.original_name),
      createdAt: textOrNumber(item.created_at),
      isOriginal: item.is_original === true,
      finalPresetSlug: textOrNumber(item.final_preset_slug),
      status: textOrNumber(item.status),
    }));
}

export function uploadStatusLabel(status: string): string {
  if (status === 'uploaded') return '已上传';
  if (status === 'accepted') return '已采用';
  if (status === 'rejected') return '未采用';
  return status;
}

/** The date part of a date-time text in Chinese local form; an unreadable value as it is. */
export function recordDate(createdAt: string): string {
  const time = Date.parse(createdAt);
  if (!createdAt || !Number.isFinite(time)) return createdAt;
  return new Date(time).toLocaleDateString('zh-CN');
}

export function recordLine(record: ShareUploadRecord): string {
  let line = recordDate(record.createdAt);
  if (record.isOriginal) line += ' · 原创声明';
  if (record.finalPresetSlug) line += ` · ${record.finalPresetSlug}`;
  return line;
}

/** The last component of a path in either separator form, else the path. */
export function lastComponent(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts.length > 0 ? parts[parts.length - 1] : path;
}


export interface UploadRunInput {
  paths: readonly string[];
  baseUrls: readonly string[];
  token: string;
  note: string;
  isOriginal: boolean;
}

export interface UploadRunResult {
  ok: number;
  failures: string[];
}

type Invoke = (name: string, args: Record<string, unknown>) => Promise<unknown>;

/** Each preset in turn, each tried against every base URL until one takes it. */
export async function runShareUploads(invoke: Invoke, input: UploadRunInput): Promise<UploadRunResult> {
  const result: UploadRunResult = { ok: 0, failures: [] };
  for (const path of input.paths) {
    let lastError = '没有可用的上传服务地址。';
    let uploaded = false;
    for (const apiBaseUrl of input.baseUrls) {
      try {
        await invoke('upload_share_source', {
          path,
          apiBaseUrl,
          authToken: input.token,
          note: input.note,
          isOriginal: input.isOriginal,
        });
        uploaded = true;
        break;
      } catch (err) {
        lastError = errorText(err);
      }
    }
    if (uploaded) result.ok += 1;
    else result.failures.push(`${lastComponent(path) || path}：${lastError}`);
  }
  return result;
}

export function uploadMessage({ ok, failures }: UploadRunResult): string {
  if (failures.length > 0) return `已上传 ${ok} 个，失败 ${failures.length} 个：${failures.slice(0, 2).join('；')}`;
  return `已上传 ${ok} 个，等待管理员整理采用。`;
}
