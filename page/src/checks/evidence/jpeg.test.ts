import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ScreenPicture } from "../types";
import { type EncodeAnswer, type EncodeRequest, WORKER_ANSWER_MS, jpegOutputSize, workerEncoder } from "./jpeg";

describe("jpegOutputSize", () => {
  it.each([
    { w: 600, h: 400, out: [600, 400] }, // narrow enough: untouched
    { w: 640, h: 360, out: [640, 360] },
    { w: 1280, h: 720, out: [640, 360] },
    { w: 1920, h: 1080, out: [640, 360] },
    { w: 1280, h: 5, out: [640, 3] }, // 2.5 rounds up
    { w: 1280, h: 3, out: [640, 2] }, // 1.5 rounds up
    { w: 1920, h: 1, out: [640, 1] }, // 0.33 would be 0: at least 1
    { w: 3000, h: 1, out: [640, 1] },
    { w: 1366, h: 768, out: [640, 360] }, // 359.8
    { w: 641, h: 481, out: [640, 480] }, // 480.25
  ])("$w × $h → $out", ({ w, h, out }) => {
    expect(jpegOutputSize(w, h)).toEqual({ width: out[0], height: out[1] });
  });

  it.each([[0, 10], [10, 0], [-5, 5], [1.5, 4], [Number.NaN, 2]])("has no size for %s × %s", (w, h) => {
    expect(jpegOutputSize(w, h)).toBeNull();
  });
});

describe("workerEncoder", () => {
  // A stand-in for the page's Worker: counts what was made and posted, and answers as the row says.
  class FakeWorker {
    static made: FakeWorker[] = [];
    posted: EncodeRequest[] = [];
    terminated = false;
    onmessage: ((event: { data: EncodeAnswer | "no-canvas" }) => void) | null = null;
    onerror: ((event: { preventDefault?(): void }) => void) | null = null;
    constructor() {
      FakeWorker.made.push(this);
    }
    postMessage(request: EncodeRequest) {
      this.posted.push(request);
    }
    terminate() {
      this.terminated = true;
    }
  }
  const picture = (width: number): ScreenPicture => ({ width, height: 1, data: new Uint8Array(width * 4) });
  const fallback = async (p: ScreenPicture) => new Uint8Array([0xfa, p.width]);

  beforeEach(() => {
    FakeWorker.made = [];
    vi.stubGlobal("Worker", FakeWorker);
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("takes the worker's answer while it answers", async () => {
    const encode = workerEncoder("jpeg.worker.js", fallback);
    const pending = encode(picture(3));
    const [worker] = FakeWorker.made;
    worker.onmessage!({ data: { id: worker.posted[0].id, jpeg: new Uint8Array([0xff, 0xd8]).buffer } });
    expect(await pending).toEqual(new Uint8Array([0xff, 0xd8]));
  });

  it.each([
    ["never answers", async () => void (await vi.advanceTimersByTimeAsync(WORKER_ANSWER_MS))],
    ["says it has no canvas", async () => FakeWorker.made[0].onmessage!({ data: "no-canvas" })],
    ["fails", async () => FakeWorker.made[0].onerror!({})],
  ])("when the worker %s, encodes the waiting pictures and every later one on the page", async (_, happen) => {
    const encode = workerEncoder("jpeg.worker.js", fallback);
    const first = encode(picture(1));
    const second = encode(picture(2));
    await happen();
    expect(await first).toEqual(new Uint8Array([0xfa, 1]));
    expect(await second).toEqual(new Uint8Array([0xfa, 2]));
    expect(await encode(picture(3))).toEqual(new Uint8Array([0xfa, 3]));
    expect(FakeWorker.made).toHaveLength(1);
    expect(FakeWorker.made[0].terminated).toBe(true);
    expect(FakeWorker.made[0].posted).toHaveLength(2);
  });
});
