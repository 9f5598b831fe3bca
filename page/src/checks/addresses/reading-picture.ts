// Prepares a picture of a window's top strip for text reading: the whole strip, or only the area
// that held its address, only ever reduced, to at most 2400 pixels wide, drawn with high-quality
// smoothing and encoded as PNG.

import type { Area, PreparedPicture, StripPicture } from "./address-bar";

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

type Surface = OffscreenCanvas | HTMLCanvasElement;

function surface(width: number, height: number): Surface | null {
  if (typeof OffscreenCanvas !== "undefined") return new OffscreenCanvas(width, height);
  if (typeof document === "undefined") return null;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

async function pngOf(canvas: Surface): Promise<Blob | null> {
  if ("convertToBlob" in canvas) return canvas.convertToBlob({ type: "image/png" });
  return new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
}

// The picture (or its area) as PNG bytes at its reading size, or none when there is no drawing
// surface.
export async function pictureForReading(
  picture: StripPicture,
  _mode: ReadingMode = "full",
  area?: Area,
): Promise<PreparedPicture | undefined> {
  const from = area ?? { x: 0, y: 0, width: picture.width, height: picture.height };
  const { width, height } = readingSize(from.width, from.height);
  const canvas = surface(width, height);
  const ctx = canvas?.getContext("2d") as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null;
  if (!canvas || !ctx) return undefined;
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "high";
  ctx.drawImage(picture.image, from.x, from.y, from.width, from.height, 0, 0, width, height);
  const blob = await pngOf(canvas);
  if (!blob) return undefined;
  return { png: new Uint8Array(await blob.arrayBuffer()), width, height, from };
}
