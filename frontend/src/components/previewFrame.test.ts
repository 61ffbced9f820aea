import { describe, expect, it } from 'vitest';
import { cardFrame } from './TemplateCardFrame';
import { fitFrame, frameInRoom } from './previewFrame';
import { TEMPLATE_PREVIEW_ROOM } from './TemplatePreviewDialog';
import { MATERIAL_PREVIEW_ROOM } from '../screens/sucai/browser';

describe('preview frames', () => {
  it('is the largest box of the shape inside the room', () => {
    expect(fitFrame(16 / 9, 582, 1000)).toEqual({ width: 582, height: 582 / (16 / 9) });
    expect(fitFrame(9 / 16, 582, 640)).toEqual({ width: 360, height: 640 });
  });

  it.each([
    // A 640×360 clip in a 1280 px window: the 600 px dialog less its border.
    ['material, landscape, wide window', MATERIAL_PREVIEW_ROOM, 16 / 9, { width: 1280, height: 720 }, 94, 582, 327.375],
    // A portrait clip: the window's height less 12 px each side and the dialog's rows.
    ['material, portrait, wide window', MATERIAL_PREVIEW_ROOM, 9 / 16, { width: 1280, height: 720 }, 94, 602 * (9 / 16), 602],
    ['material, landscape, narrow window', MATERIAL_PREVIEW_ROOM, 16 / 9, { width: 420, height: 655 }, 94, 378, 378 / (16 / 9)],
    ['template, portrait, narrow window', TEMPLATE_PREVIEW_ROOM, 9 / 16, { width: 420, height: 655 }, 92, 432 * (9 / 16), 432],
    // The 720 px limit.
    ['template, landscape, wide window', TEMPLATE_PREVIEW_ROOM, 16 / 9, { width: 1280, height: 800 }, 92, 720, 405],
  ])('%s', (_, room, ratio, window, rows, width, height) => {
    const frame = frameInRoom(ratio, room, window, rows);
    expect(frame.width).toBeCloseTo(width);
    expect(frame.height).toBeCloseTo(height);
    // The dialog, frame and border, fits the window.
    expect(frame.width + room.border).toBeLessThanOrEqual(window.width - 24);
    expect(frame.height + rows).toBeLessThanOrEqual(window.height - 24);
  });

  it('gives taller rows (a status line, a name on two lines) the frame\'s height', () => {
    const window = { width: 1280, height: 720 };
    const short = frameInRoom(9 / 16, MATERIAL_PREVIEW_ROOM, window, 94);
    const tall = frameInRoom(9 / 16, MATERIAL_PREVIEW_ROOM, window, 134);
    expect(short.height - tall.height).toBeCloseTo(40);
  });
});

describe('template card frames', () => {
  it.each([
    [{ orientation: 'landscape' }, 'landscape'],
    [{ orientation: ' Landscape ' }, 'landscape'],
    [{ template_config: { orientation: 'landscape' } }, 'landscape'],
    [{ orientation: '', template_config: { orientation: 'landscape' } }, 'landscape'],
    [{ orientation: 'portrait', template_config: { orientation: 'landscape' } }, 'portrait'],
    [{ orientation: null, template_config: null }, 'portrait'],
    [{}, 'portrait'],
  ])('%j is framed %s', (item, frame) => {
    expect(cardFrame(item)).toBe(frame);
  });
});
