// Drawing surfaces for the change meter: the page's canvas, and an area-average drawing in plain
// code for places without a canvas (unit tests, benchmarks under node).

import type { SurfaceFactory, ThumbnailSurface } from "./change";
import type { ScreenPicture } from "../types";

type AnyCanvas = OffscreenCanvas | HTMLCanvasElement;
type Context2D = OffscreenCanvasRenderingContext2D | CanvasRenderingContext2D;

interface Drawable {
  canvas: AnyCanvas;
  ctx: Context2D;
}

function context2d(canvas: AnyCanvas, willReadFrequently: boolean): Context2D | null {
  try {
    return canvas.getContext("2d", { willReadFrequently }) as Context2D | null;
  } catch {
    return null;
  }
}

// An offscreen canvas where the engine offers one with a 2D context, else a canvas element.
function drawable(width: number, height: number, willReadFrequently: boolean): Drawable | null {
  if (typeof OffscreenCanvas !== "undefined") {
    const canvas = new OffscreenCanvas(width, height);
    const ctx = context2d(canvas, willReadFrequently);
    if (ctx) return { canvas, ctx };
  }
  if (typeof document === "undefined") return null;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = context2d(canvas, willReadFrequently);
  return ctx ? { canvas, ctx } : null;
}

// The target surface and its context are made once; the picture goes through a source canvas of
// its own size (remade only when that size changes) so that drawImage can scale it smoothly.
export const canvasSurface: SurfaceFactory = (width, height) => {
  const target = drawable(width, height, true);
  if (!target) return null;
  const { ctx } = target;
  let source: Drawable | null = null;
  return {
    draw(picture: ScreenPicture) {
      if (!source || source.canvas.width !== picture.width || source.canvas.height !== picture.height) {
        source = drawable(picture.width, picture.height, false);
        if (!source) throw new Error("no canvas for the screen picture");
      }
      const d = picture.data;
      const pixels =
        d instanceof Uint8ClampedArray ? d : new Uint8ClampedArray(d.buffer, d.byteOffset, d.byteLength);
      source.ctx.putImageData(new ImageData(pixels as Uint8ClampedArray<ArrayBuffer>, picture.width, picture.height), 0, 0);
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = "high";
      ctx.drawImage(source.canvas, 0, 0, width, height);
      return ctx.getImageData(0, 0, width, height).data;
    },
  };
};

// Overlap of source cells with each target cell along one axis, as [first index, weights...].
function axisWeights(from: number, to: number): { start: Int32Array; weights: Float64Array[] } {
  const start = new Int32Array(to);
  const weights: Float64Array[] = [];
  const scale = from / to;
  for (let i = 0; i < to; i += 1) {
    const lo = i * scale;
    const hi = lo + scale;
    const first = Math.floor(lo);
    const last = Math.min(from - 1, Math.ceil(hi) - 1);
    const w = new Float64Array(last - first + 1);
    for (let s = first; s <= last; s += 1) w[s - first] = (Math.min(hi, s + 1) - Math.max(lo, s)) / scale;
    start[i] = first;
    weights.push(w);
  }
  return { start, weights };
}

// Each thumbnail pixel is the average of the picture pixels it covers, weighted by coverage.
export const areaAverageSurface: SurfaceFactory = (width, height): ThumbnailSurface => {
  const out = new Uint8ClampedArray(width * height * 4);
  let cachedFor = "";
  let xs = axisWeights(1, width);
  let ys = axisWeights(1, height);
  let rows = new Float64Array(0);
  return {
    draw(picture) {
      const key = `${picture.width}x${picture.height}`;
      if (key !== cachedFor) {
        xs = axisWeights(picture.width, width);
        ys = axisWeights(picture.height, height);
        rows = new Float64Array(width * 4);
        cachedFor = key;
      }
      const src = picture.data;
      const stride = picture.width * 4;
      for (let ty = 0; ty < height; ty += 1) {
        rows.fill(0);
        const wy = ys.weights[ty];
        for (let k = 0; k < wy.length; k += 1) {
          const rowBase = (ys.start[ty] + k) * stride;
          const fy = wy[k];
          for (let tx = 0; tx < width; tx += 1) {
            const wx = xs.weights[tx];
            let p = rowBase + xs.start[tx] * 4;
            let r = 0;
            let g = 0;
            let b = 0;
            for (let j = 0; j < wx.length; j += 1, p += 4) {
              r += src[p] * wx[j];
              g += src[p + 1] * wx[j];
              b += src[p + 2] * wx[j];
            }
            const o = tx * 4;
            rows[o] += r * fy;
            rows[o + 1] += g * fy;
            rows[o + 2] += b * fy;
          }
        }
        const base = ty * width * 4;
        for (let tx = 0; tx < width; tx += 1) {
          const o = tx * 4;
          out[base + o] = Math.round(rows[o]);
          out[base + o + 1] = Math.round(rows[o + 1]);
          out[base + o + 2] = Math.round(rows[o + 2]);
          out[base + o + 3] = 255;
        }
      }
      return out;
    },
  };
};
