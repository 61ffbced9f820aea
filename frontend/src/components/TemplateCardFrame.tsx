import type { HTMLAttributes } from 'react';
import { trimmedText } from '../api/json';

/** What decides a template card's frame: the item's orientation, else its configuration's. */
export interface FramedTemplate {
  orientation?: string | null;
  template_config?: unknown;
}

/** The orientation a template names for itself; portrait when it names none. */
export function cardOrientation(item: FramedTemplate): string {
  const config = item.template_config && typeof item.template_config === 'object' ? item.template_config : {};
  return trimmedText(item.orientation) || trimmedText((config as Record<string, unknown>).orientation) || 'portrait';
}

/** The frame's shape: landscape only for a landscape template. */
export function cardFrame(item: FramedTemplate): 'landscape' | 'portrait' {
  return cardOrientation(item).toLowerCase() === 'landscape' ? 'landscape' : 'portrait';
}

/**
 * The frame every template card (AI 剪辑, 爆款模板) draws its cover and inline
 * preview in: its shape follows the template, and the picture inside is shown
 * whole (a cover that does not match the shape is letterboxed, never cut).
 */
export function TemplateCardFrame({
  item,
  className,
  children,
  ...rest
}: HTMLAttributes<HTMLDivElement> & { item: FramedTemplate }) {
  return (
    <div {...rest} className={['template-card-frame', className].filter(Boolean).join(' ')} data-frame={cardFrame(item)}>
      {children}
    </div>
  );
}
