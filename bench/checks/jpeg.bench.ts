// Snapshot encoding inside a browser engine: one 640×360 screen picture to JPEG at quality 0.5,
// on the page's own canvas and through the encoding worker (goal: median under 4 ms). Besides the
// time until the JPEG is there, it gives the page thread's share: how long the call keeps the
// page's thread busy before it returns (for the worker, copying the pixels and posting them).
// Browser clocks are coarse, so pictures are encoded in batches of ten, one after the other.
import { encodeOnCanvas, workerEncoder, type JpegEncoder } from "../../page/src/checks/evidence/jpeg";
import type { ScreenPicture } from "../../page/src/checks/types";

declare const __JPEG_WORKER_SOURCE__: string;

const BATCH = 10;
const BATCHES = 30;
const WARMUP = 3;

// A desktop-like picture: a gradient, window-like panes, lines of text-like marks, and a patch of
// noise (a photo or video) that JPEG cannot shrink much.
function desktopPicture(width: number, height: number, variant: number): ScreenPicture {
  const data = new Uint8ClampedArray(width * height * 4);
  let seed = 1234 + variant;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) % 256);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const i = (y * width + x) * 4;
      let r = 40 + (x * 80) / width;
      let g = 60 + (y * 90) / height;
      let b = 120;
      const inPane = x > 60 && x < 420 && y > 40 && y < 320;
      if (inPane) {
        r = g = b = 245;
        if (y % 14 < 9 && ((x * 7 + y * 3 + variant) % 23) < 14 && x % 90 < 80) r = g = b = 30;
      }
      if (x > 450 && x < 620 && y > 60 && y < 200) {
        r = rnd();
        g = rnd();
        b = rnd();
      }
      data[i] = r;
      data[i + 1] = g;
      data[i + 2] = b;
      data[i + 3] = 255;
    }
  }
  return { width, height, data };
}

const median = (values: number[]) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const p95 = (values: number[]) => values.slice().sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * 0.95))];

async function measure(label: string, encode: JpegEncoder): Promise<string> {
  const pictures = [0, 1, 2].map((v) => desktopPicture(640, 360, v));
  const total: number[] = [];
  const onThread: number[] = [];
  let bytes = 0;
  let failed = 0;
  for (let b = 0; b < BATCHES + WARMUP; b += 1) {
    let busy = 0;
    const t0 = performance.now();
    for (let k = 0; k < BATCH; k += 1) {
      const s = performance.now();
      const pending = encode(pictures[k % pictures.length]);
      busy += performance.now() - s;
      const jpeg = await pending;
      if (!jpeg) failed += 1;
      else bytes = jpeg.byteLength;
    }
    if (b >= WARMUP) {
      total.push((performance.now() - t0) / BATCH);
      onThread.push(busy / BATCH);
    }
  }
  return (
    `${label}: median ${median(total).toFixed(2)} ms, p95 ${p95(total).toFixed(2)} ms until the JPEG is there; ` +
    `page thread busy in the call: median ${median(onThread).toFixed(2)} ms; ` +
    `${bytes} bytes per picture${failed ? `; ${failed} encodings FAILED` : ""} (goal: median under 4 ms)`
  );
}

// How long the page thread is held in one stretch while pictures are encoded back to back: the
// longest gap between timer turns that should come every millisecond.
async function longestStall(encode: JpegEncoder): Promise<number> {
  const picture = desktopPicture(640, 360, 0);
  let longest = 0;
  let last = performance.now();
  let running = true;
  const probe = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (running) setTimeout(probe, 0);
  };
  setTimeout(probe, 0);
  for (let k = 0; k < 40; k += 1) await encode(picture);
  running = false;
  return longest;
}

async function main(): Promise<string[]> {
  const lines: string[] = [];
  lines.push(`OffscreenCanvas: ${typeof OffscreenCanvas !== "undefined" ? "yes" : "no"}`);
  lines.push(await measure("page canvas", encodeOnCanvas));
  const address = URL.createObjectURL(new Blob([__JPEG_WORKER_SOURCE__], { type: "text/javascript" }));
  let workerUsed = true;
  const worker = workerEncoder(address, async (p) => {
    workerUsed = false;
    return encodeOnCanvas(p);
  });
  lines.push(await measure("worker", worker));
  lines.push(`worker really used: ${workerUsed ? "yes" : "no (fell back to the page canvas)"}`);
  lines.push(`longest page-thread stall while encoding 40 pictures: page canvas ${(await longestStall(encodeOnCanvas)).toFixed(1)} ms, worker ${(await longestStall(worker)).toFixed(1)} ms`);
  return lines;
}

void main()
  .catch((error) => [`failed: ${String(error)}`])
  .then((lines) => fetch("/result", { method: "POST", body: lines.join("\n") }));
