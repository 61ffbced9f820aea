import { useEffect, useRef, useState } from 'react';
import { clearRecentSearches, clipQuery, matchingSearches, queryTooLong, readRecentSearches } from './browser';

/** The material search box with its list of recent searches. */
export function SearchBox({
  value,
  placeholder,
  onChange,
  onSubmit,
}: {
  value: string;
  placeholder: string;
  onChange: (text: string) => void;
  onSubmit: (text: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [recent, setRecent] = useState<string[]>(() => readRecentSearches());
  const [confirming, setConfirming] = useState(false);
  const wrap = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const show = () => {
    const list = readRecentSearches();
    setRecent(list);
    setOpen(list.length > 0);
  };
  useEffect(() => {
    if (!open) return;
    const onDown = (event: PointerEvent) => {
      if (!wrap.current?.contains(event.target as Node)) setOpen(false);
    };
    window.addEventListener('pointerdown', onDown);
    return () => window.removeEventListener('pointerdown', onDown);
  }, [open]);
  const matches = matchingSearches(recent, value);
  // The focus goes back to the field after a search; that must not open the list over the result.
  const refocusing = useRef(false);
  const search = (text: string) => {
    setOpen(false);
    onSubmit(text);
    setRecent(readRecentSearches());
    refocusing.current = true;
    input.current?.focus();
    refocusing.current = false;
  };
  return (
    <div
      className="sucai-search-box"
      ref={wrap}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setOpen(false);
      }}
    >
      <form
        role="search"
        onSubmit={(event) => {
          event.preventDefault();
          search(value);
        }}
      >
        <input className="text-input"
          ref={input}
          aria-label="搜索素材内容"
          value={value}
          placeholder={placeholder}
          onFocus={() => {
            if (!refocusing.current) show();
          }}
          onClick={show}
          onChange={(event) => {
            const text = event.target.value;
            onChange(queryTooLong(text) ? clipQuery(text) : text);
            show();
          }}
          onKeyDown={(event) => {
            if (event.key === 'Escape') setOpen(false);
          }}
        />
        {value ? (
          <button type="button" className="link-button" aria-label="清空当前输入" onClick={() => onChange('')}>
            ×
          </button>
        ) : null}
        <button type="submit" className="button primary">
          搜索素材
        </button>
      </form>
      {open ? (
        <div className="sucai-recent" role="listbox" aria-label="最近搜索">
          <div className="sucai-recent-head">
            <span>最近搜索</span>
            {confirming ? (
              <span>
                清空所有搜索记录？
                <button type="button" className="link-button" onClick={() => setConfirming(false)}>
                  取消
                </button>
                <button
                  type="button"
                  className="link-button"
                  onClick={() => {
                    clearRecentSearches();
                    setRecent([]);
                    setConfirming(false);
                    setOpen(false);
                  }}
                >
                  确认清空
                </button>
              </span>
            ) : (
              <button type="button" className="link-button" aria-label="清空最近搜索" onClick={() => setConfirming(true)}>
                清空记录
              </button>
            )}
          </div>
          {matches.length === 0 ? <p>没有匹配的历史记录</p> : null}
          {matches.map((text) => (
            <button key={text} type="button" role="option" aria-selected={false} className="sucai-recent-item" onClick={() => search(text)}>
              {text}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
