import { afterEach, describe, expect, it, vi } from "vitest";
import { areaAverageSurface, canvasSurface } from "./surface";
import type { ScreenPicture } from "../types";

const pic = (width: number, height: number, fill: (x: number, y: number) => number): ScreenPicture => {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y += 1)
    for (let x = 0; x < width; x += 1) data.set([fill(x, y), fill(x, y), fill(x, y), 255], (y * width + x) * 4);
  return { width, height, data };
};

describe("areaAverageSurface", () => {
  it("averages the pixels each thumbnail pixel covers", () => {
    // 4×2 → 2×1: each output pixel covers a 2×2 block
    const s = areaAverageSurface(2, 1)!;
    const out = s.draw(pic(4, 2, (x, y) => [10, 30, 200, 100][x] + y * 20));
    expect(Array.from(out)).toEqual([30, 30, 30, 255, 160, 160, 160, 255]);
  });

  it("weights partly covered pixels by their share", () => {
    // 3 → 2 columns: the middle pixel is split half and half
    const out = areaAverageSurface(2, 1)!.draw(pic(3, 1, (x) => [0, 90, 180][x]));
    expect([out[0], out[4]]).toEqual([30, 150]);
  });

  it("stretches a smaller picture", () => {
    const out = areaAverageSurface(4, 2)!.draw(pic(2, 1, (x) => (x ? 200 : 0)));
    expect(Array.from({ length: 8 }, (_, i) => out[i * 4])).toEqual([0, 0, 200, 200, 0, 0, 200, 200]);
  });
});

describe("canvasSurface", () => {
  afterEach(() => vi.unstubAllGlobals());

  // A stand-in for the engine's canvas that records what the surface asks of it.
  function stubCanvas(options: { noContext?: boolean } = {}) {
    const log: string[] = [];
    class FakeContext {
      imageSmoothingEnabled = false;
      imageSmoothingQuality = "low";
      constructor(private readonly canvas: FakeCanvas) {}
      putImageData(img: { width: number; height: number }) {
        log.push(`put ${img.width}x${img.height} on ${this.canvas.width}x${this.canvas.height}`);
      }
      drawImage(src: FakeCanvas, x: number, y: number, w: number, h: number) {
        log.push(`draw ${src.width}x${src.height} at ${x},${y} size ${w}x${h} smooth ${this.imageSmoothingEnabled} ${this.imageSmoothingQuality}`);
      }
      getImageData(x: number, y: number, w: number, h: number) {
        return { data: new Uint8ClampedArray(w * h * 4).fill(7) };
      }
    }
    class FakeCanvas {
      constructor(public width: number, public height: number) {
        log.push(`canvas ${width}x${height}`);
      }
      getContext(kind: string, opts: { willReadFrequently: boolean }) {
        log.push(`context ${kind} read ${opts.willReadFrequently}`);
        return options.noContext ? null : new FakeContext(this);
      }
    }
    class FakeImageData {
      constructor(public data: Uint8ClampedArray, public width: number, public height: number) {
        if (data.length !== width * height * 4) throw new Error("size");
      }
    }
    vi.stubGlobal("OffscreenCanvas", FakeCanvas);
    vi.stubGlobal("ImageData", FakeImageData);
    return log;
  }

  it("draws the picture stretched and smoothed, reusing the source canvas while its size holds", () => {
    const log = stubCanvas();
    const s = canvasSurface(192, 108)!;
    const a = { width: 4, height: 2, data: new Uint8Array(32) };
    expect(Array.from(s.draw(a)).slice(0, 4)).toEqual([7, 7, 7, 7]);
    s.draw(a);
    s.draw({ width: 2, height: 2, data: new Uint8ClampedArray(16) });
    expect(log).toEqual([
      "canvas 192x108",
      "context 2d read true",
      "canvas 4x2",
      "context 2d read false",
      "put 4x2 on 4x2",
      "draw 4x2 at 0,0 size 192x108 smooth true high",
      "put 4x2 on 4x2",
      "draw 4x2 at 0,0 size 192x108 smooth true high",
      "canvas 2x2",
      "context 2d read false",
      "put 2x2 on 2x2",
      "draw 2x2 at 0,0 size 192x108 smooth true high",
    ]);
  });

  it("is none when no 2D context can be had", () => {
    stubCanvas({ noContext: true });
    expect(canvasSurface(192, 108)).toBeNull();
  });

  it("is none without any canvas", () => {
    vi.stubGlobal("OffscreenCanvas", undefined);
    expect(canvasSurface(192, 108)).toBeNull();
  });
});
