import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useBridge } from '../bridge';
import { useNotices } from '../state/notices';
import { useTheme } from '../state/theme';
import { HelpIcon } from './icons';

export const POPOVER_WIDTH = 280;
const MARGIN = 12;
const GAP = 6;
/** Room kept below the popover's top edge, margin included. */
const RESERVED_HEIGHT = 260;
const MAX_HEIGHT = RESERVED_HEIGHT - MARGIN;

export interface HelpSection {
  heading: string;
  lines: string[];
}

export interface HelpContent {
  title: string;
  subtitle?: string;
  sections: HelpSection[];
  link?: { label: string; url: string };
}

function clamp(value: number, min: number, max: number): number {
  return Math.max(min, Math.min(value, max));
}

/** Below-left of the button, kept inside the window. */
export function popoverPosition(
  button: { right: number; bottom: number },
  windowSize: { width: number; height: number },
): { left: number; top: number } {
  return {
    left: clamp(button.right - POPOVER_WIDTH, MARGIN, windowSize.width - POPOVER_WIDTH - MARGIN),
    top: clamp(button.bottom + GAP, MARGIN, windowSize.height - RESERVED_HEIGHT),
  };
}

export function HelpButton({ content }: { content: HelpContent }) {
  const bridge = useBridge();
  const { showError } = useNotices();
  const { theme } = useTheme();
  const buttonRef = useRef<HTMLButtonElement>(null);
  const popoverRef = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);

  useEffect(() => {
    if (!position) return;
    const onPointer = (event: MouseEvent) => {
      const target = event.target as Node;
      if (popoverRef.current?.contains(target) || buttonRef.current?.contains(target)) return;
      setPosition(null);
    };
    document.addEventListener('mousedown', onPointer);
    return () => document.removeEventListener('mousedown', onPointer);
  }, [position]);

  const toggle = () => {
    if (position) {
      setPosition(null);
      return;
    }
    const rect = buttonRef.current?.getBoundingClientRect();
    if (!rect) return;
    setPosition(popoverPosition(rect, { width: window.innerWidth, height: window.innerHeight }));
  };

  return (
    <>
      <button
        ref={buttonRef}
        type="button"
        className="icon-button help-button"
        title="查看说明"
        aria-label={`查看${content.title}说明`}
        aria-expanded={position !== null}
        onClick={toggle}
      >
        <HelpIcon />
      </button>
      {position
        ? createPortal(
            <div
              ref={popoverRef}
              className="help-popover"
              data-theme={theme}
              role="dialog"
              aria-label={content.title}
              style={{ left: position.left, top: position.top, width: POPOVER_WIDTH, maxHeight: MAX_HEIGHT }}
            >
              <h3 className="help-title">{content.title}</h3>
              {content.subtitle ? <p className="help-subtitle">{content.subtitle}</p> : null}
              {content.sections.map((section) => (
                <section key={section.heading} className="help-section">
                  <h4>{section.heading}</h4>
                  {section.lines.map((line) => (
                    <p key={line}>{line}</p>
                  ))}
                </section>
              ))}
              {content.link ? (
                <button
                  type="button"
                  className="button primary help-link"
                  onClick={() => bridge.opener.openUrl(content.link!.url).catch(showError)}
                >
                  {content.link.label}
                </button>
              ) : null}
            </div>,
            document.body,
          )
        : null}
    </>
  );
}
