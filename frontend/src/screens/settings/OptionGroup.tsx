export interface TickOption<K extends string, G extends string> {
  key: K;
  label: string;
  group: G;
}

export interface OptionGroupProps<K extends string, G extends string> {
  title: string;
  group: G;
  options: readonly TickOption<K, G>[];
  ticked: Record<K, boolean>;
  onChange(ticked: Record<K, boolean>): void;
}

/** The options of one group as check boxes; a click flips that option alone. */
export function OptionGroup<K extends string, G extends string>({ title, group, options, ticked, onChange }: OptionGroupProps<K, G>) {
  return (
    <fieldset className="option-group">
      <legend>{title}</legend>
      {options
        .filter((option) => option.group === group)
        .map((option) => (
          <label key={option.key} className="check-row">
            <input
              type="checkbox"
              checked={ticked[option.key]}
              onChange={() => onChange({ ...ticked, [option.key]: !ticked[option.key] })}
            />
            <span>{option.label}</span>
          </label>
        ))}
    </fieldset>
  );
}
