// How much a screen changed since the previous look, on a tiny grey copy of it, and the change
// mode that turns long runs of change without keyboard or mouse use into a count or a warning.
// The comparison is pure and integer-only; drawing the picture small is left to a surface
// (a canvas in the page, see surface.ts).

import type { ChangeMode, IdleTimes, ScreenPicture } from "../types";

export const THUMB_WIDTH = 192;
export const THUMB_HEIGHT = 108;
// A clock at the top or a task bar at the bottom edge should not count as change.
export const FIRST_ROW = Math.floor(THUMB_HEIGHT * 0.04); // 4
export const END_ROW = THUMB_HEIGHT - Math.floor(THUMB_HEIGHT * 0.07); // 101: rows 4 to 100
export const COMPARED_PIXELS = (END_ROW - FIRST_ROW) * THUMB_WIDTH; // 18 624
export const PIXEL_DIFFERENCE = 24;
export const CHANGED_PIXELS_MIN = 3;

export interface Measurement {
  changed: boolean;
  changedShare: number;
}

// Draws a whole picture stretched into the thumbnail size, with smoothing, and gives back the
// thumbnail's RGBA bytes.
export interface ThumbnailSurface {
  draw(picture: ScreenPicture): ArrayLike<number>;
}

// Null when no drawing surface can be had.
export type SurfaceFactory = (width: number, height: number) => ThumbnailSurface | null;

// Grey = (77 R + 150 G + 29 B) >> 8; alpha ignored.
export function greyInto(rgba: ArrayLike<number>, out: Uint8Array): Uint8Array {
  for (let i = 0, p = 0; i < out.length; i += 1, p += 4) {
    out[i] = (77 * rgba[p] + 150 * rgba[p + 1] + 29 * rgba[p + 2]) >> 8;
  }
  return out;
}

export function compareThumbnails(previous: Uint8Array, next: Uint8Array): Measurement {
  let count = 0;
  const end = END_ROW * THUMB_WIDTH;
  for (let i = FIRST_ROW * THUMB_WIDTH; i < end; i += 1) {
    const d = previous[i] - next[i];
    if (d > PIXEL_DIFFERENCE || d < -PIXEL_DIFFERENCE) count += 1;
  }
  return { changed: count >= CHANGED_PIXELS_MIN, changedShare: count / COMPARED_PIXELS };
}

// One per screen position, kept for the life of the page.
export class ChangeMeter {
  private surface: ThumbnailSurface | null = null;
  last: Uint8Array | null = null;
  private spare: Uint8Array | null = null;
  // The picture `last` was made from.
  private measured: ScreenPicture | null = null;

  constructor(private readonly makeSurface: SurfaceFactory) {}

  measure(picture: ScreenPicture): Measurement | null {
    if (!this.surface) {
      this.surface = this.makeSurface(THUMB_WIDTH, THUMB_HEIGHT);
      if (!this.surface) return null;
    }
    // An empty picture cannot be drawn; it says nothing about change.
    if (picture.width <= 0 || picture.height <= 0) return null;
    // The very picture of the last measurement (a screen the host sent as unchanged) would give
    // the same thumbnail again: no pixel differs.
    if (picture === this.measured && this.last) return { changed: false, changedShare: 0 };
    let drawn: ArrayLike<number>;
    try {
      drawn = this.surface.draw(picture);
    } catch (error) {
      // No surface for a picture of this size: this meter gives no result; the other screens
      // and the rest of the reading go on.
      console.warn("The change meter could not draw a screen picture", error);
      return null;
    }
    const next = greyInto(drawn, this.spare ?? new Uint8Array(THUMB_WIDTH * THUMB_HEIGHT));
    const previous = this.last;
    this.last = next;
    this.measured = picture;
    this.spare = previous;
    return previous ? compareThumbnails(previous, next) : null;
  }
}

// Seconds since any input (the smallest known value) and since the last key press (only when
// key presses can be told from the mouse).
export function idleAgo(idle: IdleTimes): { anyAgo: number | null; keyAgo: number | null } {
  const known = [idle.key, idle.mouse, idle.any].filter((v): v is number => typeof v === "number");
  return {
    anyAgo: known.length > 0 ? Math.min(...known) : null,
    keyAgo: idle.separate && typeof idle.key === "number" ? idle.key : null,
  };
}

export interface ChangeState {
  changeStreakSince: number | null;
  liveFlag: boolean;
  shadowCount: number;
}

export function freshChangeState(): ChangeState {
  return { changeStreakSince: null, liveFlag: false, shadowCount: 0 };
}

export interface ChangeFacts {
  now: number;
  biggestShare: number;
  mode: ChangeMode;
  windowMs: number;
  threshold: number;
  zelkInRunning: boolean;
  // Seconds, from the held computer reading; null when none is known.
  anyAgo: number | null;
  frontIsVideoSite: boolean;
}

// One screen reading's step of the change mode.
export function stepChange(state: ChangeState, f: ChangeFacts): void {
  const broken =
    f.mode === "off" ||
    f.biggestShare < f.threshold ||
    !f.zelkInRunning ||
    (f.anyAgo !== null && f.anyAgo * 1000 < f.windowMs) ||
    f.frontIsVideoSite;
  if (broken) {
    state.changeStreakSince = null;
    state.liveFlag = false;
    return;
  }
  state.changeStreakSince ??= f.now;
  if (f.now - state.changeStreakSince < f.windowMs) return;
  if (f.mode === "live") {
    state.liveFlag = true;
  } else {
    state.shadowCount += 1;
    state.changeStreakSince = null;
  }
}
