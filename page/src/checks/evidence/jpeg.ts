// Snapshot pictures as small JPEG files: at most 640 pixels wide, quality 0.5. The encoding runs
// in a worker where the engine can draw there (OffscreenCanvas), so the page's own thread only
// copies the pixels; without one it runs on the page's canvas.

import type { ScreenPicture } from "../types";

export const JPEG_MAX_WIDTH = 640;
export const JPEG_QUALITY = 0.5;
/** A worker that has not answered by then is taken for stuck, and the page encodes from then on. */
export const WORKER_ANSWER_MS = 10_000;

export interface PictureSize {
  width: number;
  height: number;
}

/**
 * The size a picture is encoded at: the width cut to 640, the height scaled with it and rounded
 * to the nearest whole number (halves up), at least 1. Null for a picture with no pixels.
 */
export function jpegOutputSize(width: number, height: number): PictureSize | null {
  if (!Number.isSafeInteger(width) || !Number.isSafeInteger(height) || width <= 0 || height <= 0) return null;
  const outWidth = Math.min(JPEG_MAX_WIDTH, width);
  // height × outWidth ÷ width, rounded halves up, in whole numbers so no float error decides it.
  const outHeight = Math.floor((2 * height * outWidth + width) / (2 * width));
  return { width: outWidth, height: Math.max(1, outHeight) };
}

/** Encodes a picture; null when there is no drawing surface or the encoding failed. */
export type JpegEncoder = (picture: ScreenPicture) => Promise<Uint8Array | null>;

type AnyCanvas = OffscreenCanvas | HTMLCanvasElement;
type Context2D = OffscreenCanvasRenderingContext2D | CanvasRenderingContext2D;

function surface(width: number, height: number): { canvas: AnyCanvas; ctx: Context2D } | null {
  try {
    if (typeof OffscreenCanvas !== "undefined") {
      const canvas = new OffscreenCanvas(width, height);
      const ctx = canvas.getContext("2d");
      if (ctx) return { canvas, ctx };
    }
    if (typeof document === "undefined") return null;
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext("2d");
    return ctx ? { canvas, ctx } : null;
  } catch {
    return null;
  }
}

function toJpegBlob(canvas: AnyCanvas): Promise<Blob | null> {
  if ("convertToBlob" in canvas) return canvas.convertToBlob({ type: "image/jpeg", quality: JPEG_QUALITY });
  return new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", JPEG_QUALITY));
}

function pixelsOf(picture: ScreenPicture): Uint8ClampedArray<ArrayBuffer> | null {
  const d = picture.data;
  if (d.byteLength !== picture.width * picture.height * 4) return null;
  const clamped = d instanceof Uint8ClampedArray ? d : new Uint8ClampedArray(d.buffer, d.byteOffset, d.byteLength);
  return clamped.buffer instanceof ArrayBuffer ? (clamped as Uint8ClampedArray<ArrayBuffer>) : new Uint8ClampedArray(clamped);
}

/** Encodes on a canvas of the current thread (the page's, or a worker's). */
export async function encodeOnCanvas(picture: ScreenPicture): Promise<Uint8Array | null> {
  try {
    const size = jpegOutputSize(picture.width, picture.height);
    const pixels = pixelsOf(picture);
    if (!size || !pixels) return null;
    const source = surface(picture.width, picture.height);
    if (!source) return null;
    source.ctx.putImageData(new ImageData(pixels, picture.width, picture.height), 0, 0);
    let drawn = source;
    if (size.width !== picture.width || size.height !== picture.height) {
      const target = surface(size.width, size.height);
      if (!target) return null;
      target.ctx.imageSmoothingEnabled = true;
      target.ctx.imageSmoothingQuality = "high";
      target.ctx.drawImage(source.canvas, 0, 0, size.width, size.height);
      drawn = target;
    }
    const blob = await toJpegBlob(drawn.canvas);
    if (!blob || blob.size === 0 || (blob.type && blob.type !== "image/jpeg")) return null;
    return new Uint8Array(await blob.arrayBuffer());
  } catch {
    return null;
  }
}

// The worker's side of the exchange.
export interface EncodeRequest {
  id: number;
  width: number;
  height: number;
  pixels: ArrayBuffer;
}
export interface EncodeAnswer {
  id: number;
  jpeg: ArrayBuffer | null;
}

/**
 * An encoder that sends each picture to a worker at `address`. The pixels are copied, so the
 * caller's picture stays whole. When the worker cannot start, dies, has no canvas of its own, or
 * leaves a picture unanswered for `WORKER_ANSWER_MS`, the page's canvas takes over for good, and
 * the pictures still waiting on the worker are encoded there.
 */
export function workerEncoder(address: string | URL, fallback: JpegEncoder = encodeOnCanvas): JpegEncoder {
  let worker: Worker | null = null;
  let broken = false;
  let nextId = 1;
  interface Waiting {
    picture: ScreenPicture;
    resolve: (jpeg: Uint8Array | null) => void;
    timer: ReturnType<typeof setTimeout>;
  }
  const waiting = new Map<number, Waiting>();

  const take = (id: number): Waiting | undefined => {
    const entry = waiting.get(id);
    if (!entry) return undefined;
    waiting.delete(id);
    clearTimeout(entry.timer);
    return entry;
  };
  const giveUp = () => {
    broken = true;
    worker?.terminate();
    worker = null;
    for (const id of [...waiting.keys()]) {
      const entry = take(id);
      if (entry) void fallback(entry.picture).then(entry.resolve, () => entry.resolve(null));
    }
  };
  const start = (): Worker | null => {
    if (worker || broken) return worker;
    try {
      const w = new Worker(address);
      w.onmessage = (event: MessageEvent<EncodeAnswer | "no-canvas">) => {
        if (event.data === "no-canvas") {
          giveUp();
          return;
        }
        const { id, jpeg } = event.data;
        take(id)?.resolve(jpeg ? new Uint8Array(jpeg) : null);
      };
      w.onerror = (event) => {
        event.preventDefault?.();
        giveUp();
      };
      worker = w;
    } catch {
      broken = true;
    }
    return worker;
  };

  return async (picture) => {
    const w = start();
    if (!w) return fallback(picture);
    const pixels = pixelsOf(picture);
    if (!pixels) return null;
    const copy = pixels.slice().buffer;
    const id = nextId++;
    return new Promise<Uint8Array | null>((resolve) => {
      // A worker this late is stuck, not slow: every later picture would wait as long.
      const timer = setTimeout(giveUp, WORKER_ANSWER_MS);
      waiting.set(id, { picture, resolve, timer });
      const request: EncodeRequest = { id, width: picture.width, height: picture.height, pixels: copy };
      w.postMessage(request, [copy]);
    });
  };
}
