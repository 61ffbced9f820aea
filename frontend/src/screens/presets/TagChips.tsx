/** The "标签" row of a preset filter drawer: one toggle chip per offered tag. */
export function TagChips({
  offered,
  chosen,
  onChange,
}: {
  offered: readonly string[];
  chosen: readonly string[];
  onChange(tags: string[]): void;
}) {
  return (
    <div className="filter-row" role="group" aria-label="标签">
      <span className="hint">标签</span>
      {offered.length === 0 ? <span className="hint">暂无标签</span> : null}
      {offered.map((tag) => (
        <button
          key={tag}
          type="button"
          className="pill"
          aria-pressed={chosen.includes(tag)}
          onClick={() => onChange(chosen.includes(tag) ? chosen.filter((t) => t !== tag) : [...chosen, tag])}
        >
          {tag}
        </button>
      ))}
    </div>
  );
}
