import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { copyText } from '../../bridge/clipboard';
import { useBridge } from '../../bridge';
import { errorText } from '../../api/errors';
import {
  analysisPrompt,
  audioCollections,
  catalog,
  count,
  effectCollections,
  isObject,
  itemFacts,
  itemName,
  itemNote,
  kindLabel,
  memberText,
  readObject,
  readReply,
  resourceFiles,
  templateDuration,
  tracks,
  usageInstructions,
  validationMessages,
  warnings,
  withInstructions,
  type Collection,
  type EditorReply,
  type JsonObject,
} from './model';
import './draftTemplateEditor.css';

type Tab = 'overview' | 'text' | 'audio' | 'effects' | 'warnings';
type Busy = 'none' | 'analyze' | 'validate' | 'save';

export interface DraftTemplateEditorProps {
  slug: string;
  templateName?: string;
  onBack(): void;
}

const TABS: { id: Tab; label: string }[] = [
  { id: 'overview', label: '概览' },
  { id: 'text', label: '文字与字幕' },
  { id: 'audio', label: '音频' },
  { id: 'effects', label: '转场与特效' },
  { id: 'warnings', label: '分析警告' },
];

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function positive(value: unknown): number {
  return typeof value === 'number' && value > 0 ? value : 0;
}

export function DraftTemplateEditor({ slug, templateName, onBack }: DraftTemplateEditorProps) {
  const bridge = useBridge();
  const [state, setState] = useState<EditorReply | null>(null);
  const [loading, setLoading] = useState(true);
  const [tab, setTab] = useState<Tab>('overview');
  const [busy, setBusy] = useState<Busy>('none');
  const [dirty, setDirty] = useState(false);
  // Shown from an analysis nothing stored yet: 保存 stays open for the first
  // save, but nobody changed anything, so leaving asks nothing.
  const [unstored, setUnstored] = useState(false);
  const [notice, setNotice] = useState('');
  const [error, setError] = useState('');
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    setLoading(true);
    bridge
      .invoke('load_draft_template_editor', { slug })
      .then((reply) => {
        if (!alive.current) return;
        setState(readReply(reply));
        setDirty(false);
        setUnstored(isObject(reply) && reply.stored === false);
      })
      .catch((err: unknown) => {
        if (alive.current) setError(errorText(err));
      })
      .finally(() => {
        if (alive.current) setLoading(false);
      });
    return () => {
      alive.current = false;
    };
  }, [bridge, slug]);

  const run = useCallback(
    async (action: Exclude<Busy, 'none'>, work: () => Promise<void>) => {
      setBusy(action);
      setNotice('');
      setError('');
      try {
        await work();
      } catch (err) {
        if (alive.current) setError(errorText(err));
      } finally {
        if (alive.current) setBusy('none');
      }
    },
    [],
  );

  const manifest = state?.manifest ?? {};
  const manifestJson = () => JSON.stringify(manifest);

  const analyze = () => {
    if (dirty && !window.confirm('重新分析会覆盖尚未保存的修改，确定继续吗？')) return;
    void run('analyze', async () => {
      const reply = await bridge.invoke('analyze_draft_template', { slug });
      if (!alive.current) return;
      setState(readReply(reply));
      setDirty(false);
      setNotice('草稿已重新分析，模板资源已同步检查。');
    });
  };

  // Files of the user's home a template from outside names wait for the
  // user's word before they are packed.
  const homeFiles = useMemo(() => homeFilesAwaitingWord(state?.analysis ?? {}), [state]);
  const packHomeFiles = () => {
    const list = homeFiles.join('\n');
    if (!window.confirm(`这个外来模板引用了您电脑个人目录中的 ${homeFiles.length} 个文件，打包后会随模板保存和分享：\n${list}\n确定打包吗？`)) return;
    void run('analyze', async () => {
      const reply = await bridge.invoke('pack_draft_template_home_files', { slug });
      if (!alive.current) return;
      setState(readReply(reply));
      setDirty(isObject(reply) && reply.stored === false);
      setNotice('已按您的确认打包这些个人文件。');
    });
  };

  const check = () =>
    void run('validate', async () => {
      const reply = readObject(
        await bridge.invoke('validate_draft_template_manifest', { slug, manifestJson: manifestJson() }),
      );
      if (!alive.current) return;
      const next = isObject(reply.validation) ? reply.validation : reply;
      setState((current) => (current ? { ...current, validation: next } : current));
      const messages = validationMessages(next);
      if (messages.length > 0) {
        setNotice(`检查完成：发现 ${messages.length} 项需要关注。`);
        setTab('warnings');
      } else {
        setNotice('检查通过，未发现问题。');
      }
    });

  const save = () =>
    void run('save', async () => {
      const reply = await bridge.invoke('save_draft_template_manifest', { slug, manifestJson: manifestJson() });
      if (!alive.current) return;
      setState(readReply(reply));
      setDirty(false);
      setUnstored(false);
      setNotice('模板结构已保存。');
    });

  const copyPrompt = async () => {
    const prompt = analysisPrompt(state?.templateDir ?? '', state?.manifestPath ?? '').trim();
    try {
      if (!prompt) throw new Error('');
      await copyText(prompt);
      setError('');
      setNotice('模板分析提示词已复制，可发送给 Agent 完善当前模板。');
    } catch (err) {
      setError(errorText(err) || '复制模板分析提示词失败。');
    }
  };

  const back = () => {
    if (dirty && !window.confirm('当前修改尚未保存，确定返回吗？')) return;
    onBack();
  };

  const editInstructions = (value: string) => {
    setState((current) => (current ? { ...current, manifest: withInstructions(current.manifest, value) } : current));
    setDirty(true);
  };

  const warningList = useMemo(
    () => warnings(state?.manifest ?? {}, state?.analysis ?? {}, state?.validation ?? {}),
    [state],
  );
  const title = text(manifest.display_name) || text(manifest.name) || templateName || slug;
  const acting = busy !== 'none';

  return (
    <div className="screen draft-template-editor">
      <header className="dte-header">
        <button type="button" className="button" onClick={back}>
          返回
        </button>
        <h2 className="dte-title">{title}</h2>
        {slug !== title ? <span className="dte-slug">{slug}</span> : null}
        {dirty ? <span className="dte-dirty">未保存</span> : null}
        <div className="dte-actions">
          <button type="button" className="button" disabled={acting || loading} onClick={() => void copyPrompt()}>
            提示词
          </button>
          <button type="button" className="button" disabled={acting || loading} onClick={analyze}>
            分析
          </button>
          <button type="button" className="button" disabled={acting || loading} onClick={check}>
            检查
          </button>
          {homeFiles.length > 0 ? (
            <button type="button" className="button" disabled={acting || loading} onClick={packHomeFiles}>
              打包个人文件（{homeFiles.length}）
            </button>
          ) : null}
          <button type="button" className="button primary" disabled={acting || loading || (!dirty && !unstored)} onClick={save}>
            {busy === 'save' ? '保存中' : '保存'}
          </button>
        </div>
      </header>

      <div className="dte-tabs" role="tablist" aria-label="草稿模板结构">
        {TABS.map((entry) => (
          <button
            key={entry.id}
            type="button"
            role="tab"
            aria-selected={tab === entry.id}
            className={tab === entry.id ? 'dte-tab active' : 'dte-tab'}
            onClick={() => setTab(entry.id)}
          >
            {entry.label}
            {entry.id === 'warnings' && warningList.length > 0 ? (
              <span className="dte-count">{warningList.length}</span>
            ) : null}
          </button>
        ))}
      </div>

      {error ? (
        <p className="dte-error" role="alert">
          {error}
        </p>
      ) : notice ? (
        <p className="dte-notice" role="status">
          {notice}
        </p>
      ) : null}

      {loading ? (
        <p className="dte-loading">正在读取完整草稿模板...</p>
      ) : state ? (
        <div role="tabpanel">
          {tab === 'overview' ? (
            <Overview state={state} onInstructions={editInstructions} />
          ) : tab === 'text' ? (
            <TextTab manifest={manifest} />
          ) : tab === 'audio' ? (
            <CollectionsTab
              heading="音频"
              lead="运行时使用模板内打包资源；原始路径只作为分析证据。"
              collections={audioCollections(manifest)}
            />
          ) : tab === 'effects' ? (
            <CollectionsTab
              heading="转场与特效"
              lead="转场、音效等通过语义锚点跟随镜头或模板事件。未知效果会保留原始引用。"
              collections={effectCollections(manifest)}
            />
          ) : (
            <WarningsTab items={warningList} />
          )}
        </div>
      ) : null}
    </div>
  );
}

function Overview({ state, onInstructions }: { state: EditorReply; onInstructions(value: string): void }) {
  const { manifest, analysis } = state;
  const canvas = readObject(manifest.canvas);
  const cat = catalog(manifest);
  const dimension = (value: unknown) => (typeof value === 'number' ? String(value) : '—');
  const audioCount = audioCollections(manifest).reduce((sum, c) => sum + c.items.length, 0);
  const effectCount = effectCollections(manifest).reduce((sum, c) => sum + c.items.length, 0);
  const source = readObject(manifest.source);
  const cards: [string, string][] = [
    ['画布', `${dimension(canvas.width)} × ${dimension(canvas.height)}`],
    ['时长', templateDuration(manifest, analysis)],
    ['轨道', `${tracks(manifest, analysis).length} 条`],
    ['标题预设', `${count(cat.title_presets)} 组`],
    ['重点预设', `${count(cat.highlight_presets)} 组`],
    ['普通字幕', `${count(cat.normal_subtitle_presets)} 种`],
    ['音频元素', `${audioCount} 个`],
    ['转场与效果', `${effectCount} 个`],
    ['独立元素', `${count(cat.standalone_elements)} 个`],
    ['资源文件', `${resourceFiles(manifest, analysis).length} 个`],
  ];
  const version = manifest.schema_version;
  return (
    <section className="dte-section">
      <h3>模板概览</h3>
      <p>这里展示解析后的草稿结构；原始草稿不会被直接修改。</p>
      <div className="dte-cards">
        {cards.map(([label, value]) => (
          <div key={label} className="dte-card">
            <span className="dte-card-label">{label}</span>
            <strong>{value}</strong>
          </div>
        ))}
      </div>
      <label className="dte-usage">
        <span>AI 模板使用说明</span>
        <textarea className="text-input"
          value={usageInstructions(manifest)}
          placeholder="选填。说明本模板适合的行业、字幕、文字模板、音效和 BGM 应如何使用；留空时不向 Agent 添加额外行业限制。"
          onChange={(event) => onInstructions(event.target.value)}
        />
      </label>
      <p className="dte-usage-line">
        重点字幕来源：{count(cat.highlight_presets) > 0 ? '仅使用当前模板的重点预设' : '当前模板没有重点预设'}
      </p>
      <p className="dte-hint">这段文字会优先提供给 Agent。可以修改或清空，使模板适用于其他行业。</p>
      <dl className="dte-details">
        <dt>模板目录</dt>
        <dd>{state.templateDir || '—'}</dd>
        <dt>清单文件</dt>
        <dd>{state.manifestPath || '尚未生成'}</dd>
        <dt>草稿来源</dt>
        <dd>{text(source.draft_content) || text(source.kind) || '—'}</dd>
        <dt>结构版本</dt>
        <dd>{version === undefined || version === null ? '—' : String(version)}</dd>
      </dl>
    </section>
  );
}

type PresetKind = 'title' | 'highlight' | 'normal';

function PresetCard({ preset, kind }: { preset: JsonObject; kind: PresetKind }) {
  const members = (Array.isArray(preset.members) ? preset.members : []).filter(isObject);
  const slots = Math.max(1, members.length);
  const heading =
    kind === 'normal'
      ? preset.bilingual === true
        ? '中英双语字幕'
        : '普通字幕样式'
      : kind === 'title'
        ? `${slots} 槽标题`
        : `${slots} 槽重点字幕`;
  const facts: string[] = [];
  if (positive(preset.sample_count) > 0) facts.push(`出现 ${positive(preset.sample_count)} 次`);
  for (const member of members) {
    const max = positive(member.max_chars);
    if (max === 0) continue;
    const min = positive(member.min_chars);
    const role = member.subtitle_role === 'secondary' ? '副字幕' : '主字幕';
    facts.push(min > 0 && min !== max ? `${role}${min}～${max} 字` : `${role}最多 ${max} 字`);
  }
  if (members.some((member) => member.supports_keyword_highlight === true)) facts.push('支持关键词划重点');
  if (positive(preset.audio_count) > 0) facts.push(`内含 ${positive(preset.audio_count)} 个音效`);
  if (positive(preset.sticker_count) > 0) facts.push(`内含 ${positive(preset.sticker_count)} 个贴纸`);
  if (positive(preset.effect_count) > 0) facts.push(`内含 ${positive(preset.effect_count)} 个特效`);
  if (preset.supports_bilingual_pairing === true) facts.push('支持双语配对');
  return (
    <article className="dte-item">
      <header>
        <strong>{heading}</strong>
        <span className="dte-tag">{preset.atomic === false ? '可拆分' : '整组使用'}</span>
      </header>
      <ul className="dte-members">
        {members.map((member, index) => (
          <li key={index}>
            <span className="dte-mark">
              {member.subtitle_role === 'primary' ? '主' : member.subtitle_role === 'secondary' ? '副' : index + 1}
            </span>
            {memberText(member)}
          </li>
        ))}
      </ul>
      {facts.length > 0 ? <p className="dte-facts">{facts.join(' · ')}</p> : null}
    </article>
  );
}

function TextTab({ manifest }: { manifest: JsonObject }) {
  const cat = catalog(manifest);
  const policy = readObject(cat.subtitle_policy);
  const primary = typeof policy.total_primary_count === 'number' ? policy.total_primary_count : 0;
  const ratio = typeof policy.bilingual_ratio === 'number' ? policy.bilingual_ratio : 0;
  const groups: { label: string; kind: PresetKind; presets: JsonObject[] }[] = [
    { label: '标题预设', kind: 'title' as const, presets: cat.title_presets },
    { label: '重点预设', kind: 'highlight' as const, presets: cat.highlight_presets },
    { label: '普通字幕预设', kind: 'normal' as const, presets: cat.normal_subtitle_presets },
  ]
    .map((group) => ({ ...group, presets: (Array.isArray(group.presets) ? group.presets : []).filter(isObject) }))
    .filter((group) => group.presets.length > 0);
  return (
    <section className="dte-section">
      <h3>文字与字幕</h3>
      <p>
        这里直接展示后端识别结果。相同普通字幕样式已归纳，复合片段按完整预设使用。
        {primary > 0 ? ` 双语字幕覆盖约 ${Math.round(ratio * 100)}%。` : ''}
      </p>
      {groups.length === 0 ? <p className="dte-empty">没有解析到相关内容。</p> : null}
      {groups.map((group) => (
        <div key={group.kind} className="dte-group">
          <h4>
            {group.label} <span className="dte-count">{group.presets.length}</span>
          </h4>
          {group.presets.map((preset, index) => (
            <PresetCard key={index} preset={preset} kind={group.kind} />
          ))}
        </div>
      ))}
    </section>
  );
}

function CollectionsTab({ heading, lead, collections }: { heading: string; lead: string; collections: Collection[] }) {
  const shown = collections.filter((collection) => collection.items.length > 0);
  return (
    <section className="dte-section">
      <h3>{heading}</h3>
      <p>{lead}</p>
      {shown.length === 0 ? <p className="dte-empty">没有解析到相关内容。</p> : null}
      {shown.map((collection) => (
        <div key={collection.label} className="dte-group">
          <h4>
            {collection.label} <span className="dte-count">{collection.items.length}</span>
          </h4>
          {collection.items.map((item, index) => {
            const facts = itemFacts(item);
            const note = itemNote(item);
            return (
              <article key={index} className="dte-item">
                <header>
                  <strong>{itemName(item, index + 1)}</strong>
                  <span className="dte-tag">{kindLabel(collection.key, item)}</span>
                </header>
                {facts.length > 0 ? <p className="dte-facts">{facts.join(' · ')}</p> : null}
                {note ? <p className="dte-note">{note}</p> : null}
              </article>
            );
          })}
        </div>
      ))}
    </section>
  );
}

function WarningsTab({ items }: { items: ReturnType<typeof warnings> }) {
  return (
    <section className="dte-section">
      <h3>分析警告</h3>
      <p>保存前应处理错误；警告可以根据模板用途确认后保留。</p>
      {items.length === 0 ? <p className="dte-empty">暂无分析警告。</p> : null}
      <ul className="dte-warnings">
        {items.map((item, index) => (
          <li key={index} className={item.level === 'error' ? 'dte-warning error' : 'dte-warning'}>
            <span className="dte-code">{item.code || (item.level === 'error' ? '错误' : '警告')}</span>
            <span>{item.message || '需要检查此项目'}</span>
            {item.path && !item.message.includes(item.path) ? <span className="dte-path">{item.path}</span> : null}
          </li>
        ))}
      </ul>
    </section>
  );
}

// The paths the analysis left out of an outside template's package until the
// user says to pack them, each once.
function homeFilesAwaitingWord(analysis: Record<string, unknown>): string[] {
  const diagnostics = Array.isArray(analysis.resource_diagnostics) ? analysis.resource_diagnostics : [];
  const out: string[] = [];
  for (const entry of diagnostics) {
    if (!isObject(entry) || entry.status !== 'not_packed') continue;
    const message = text(entry.message);
    if (!message.includes(HOME_FILE_WHY)) continue;
    const path = text(entry.original_path);
    if (path && !out.includes(path)) out.push(path);
  }
  return out;
}

const HOME_FILE_WHY = '外来模板引用的个人文件，需您确认后才打包';
