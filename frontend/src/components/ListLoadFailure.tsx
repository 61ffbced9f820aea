// What every screen shows when the maker's service does not answer its list:
// the same sentence and a way to ask again, never an empty list that reads as
// "nothing published".

export const TEMPLATES_FAILED = '模板加载失败，请检查网络后重试。';
export const PRESETS_FAILED = '预设加载失败，请检查网络后重试。';

export function ListLoadFailure({ text, onRetry }: { text: string; onRetry(): void }) {
  return (
    <div className="list-load-failure" role="alert">
      <p>{text}</p>
      <button type="button" className="button" onClick={onRetry}>
        重试
      </button>
    </div>
  );
}
