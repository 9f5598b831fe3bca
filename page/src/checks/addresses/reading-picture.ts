// Prepares a picture of a window's top strip for text reading: the whole strip, or only the area
// that held its address, only ever reduced, to at most 2400 pixels wide. The page only says what to
// read at which size; the OCR engine's worker reduces the pixels (ocr-picture.ts), so the page's
// main thread does no picture work beyond copying the area's rows.

import type { Area, PreparedPicture, StripPicture } from "./address-bar";
import { rawPicture } from "./ocr-picture";

export const MAX_READING_WIDTH = 2400;

export type ReadingMode = "full";

// Halves round up; never below 1.
function scaled(size: number, factor: number): number {
  return Math.max(1, Math.floor(size * factor + 0.5));
}

export function readingSize(width: number, height: number): { width: number; height: number } {
  const factor = Math.min(1, MAX_READING_WIDTH / width);
  return { width: scaled(width, factor), height: scaled(height, factor) };
}

// The picture (or its area) with its reading size, or none when it holds no pixels.
export async function pictureForReading(
  picture: StripPicture,
  _mode: ReadingMode = "full",
  area?: Area,
): Promise<PreparedPicture | undefined> {
  if (picture.width < 1 || picture.height < 1) return undefined;
  const from = area ?? { x: 0, y: 0, width: picture.width, height: picture.height };
  const size = readingSize(from.width, from.height);
  return { bytes: rawPicture(picture, from, size), ...size, from };
}
