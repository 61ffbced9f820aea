export function Switch({ checked, label, onChange }: { checked: boolean; label: string; onChange: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      title={label}
      className={checked ? 'switch on' : 'switch'}
      onClick={onChange}
    >
      <span className="switch-knob" />
    </button>
  );
}
