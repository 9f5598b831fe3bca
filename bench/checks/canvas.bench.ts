// The change meter with the page's own canvas drawing, run inside a browser engine by run.mjs.
// Prints into the document, which the runner reads back.
import { ChangeMeter } from "../../page/checks/change";
import { areaAverageSurface, canvasSurface } from "../../page/checks/surface";
import type { ScreenPicture } from "../../page/checks/types";

function screen(shift: number): ScreenPicture {
  const width = 640;
  const height = 360;
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const p = (y * width + x) * 4;
      data[p] = (x * 3 + shift) & 255;
      data[p + 1] = (y * 5 + shift * 2) & 255;
      data[p + 2] = ((x ^ y) + shift) & 255;
      data[p + 3] = 255;
    }
  }
  return { width, height, data };
}

const lines: string[] = [];
function run(label: string, meter: ChangeMeter): void {
  const pictures = [screen(0), screen(40)];
  const samples: number[] = [];
  for (let i = 0; i < 600; i += 1) {
    const t0 = performance.now();
    meter.measure(pictures[i % 2]);
    if (i >= 100) samples.push(performance.now() - t0);
  }
  samples.sort((a, b) => a - b);
  const at = (q: number) => samples[Math.floor(q * samples.length)];
  lines.push(
    `${label}: median ${at(0.5).toFixed(3)} ms, p95 ${at(0.95).toFixed(3)} ms over ${samples.length} runs (goal: median under 3 ms)`,
  );
}

// The two drawings should agree on a plain half-and-half picture.
function agreement(): string {
  const pic = screen(0);
  for (let i = 0; i < pic.data.length; i += 4) {
    const v = (i / 4) % 640 < 320 ? 30 : 220;
    pic.data[i] = pic.data[i + 1] = pic.data[i + 2] = v;
  }
  const a = canvasSurface(192, 108);
  const b = areaAverageSurface(192, 108)!;
  if (!a) return "no canvas context";
  const x = a.draw(pic);
  const y = b.draw(pic);
  let worst = 0;
  for (let i = 0; i < x.length; i += 1) worst = Math.max(worst, Math.abs(x[i] - y[i]));
  return `largest channel difference between canvas and area-average drawing: ${worst}`;
}

try {
  lines.push(`canvas: ${typeof OffscreenCanvas !== "undefined" ? "OffscreenCanvas" : "canvas element"}`);
  run("measure 640x360 with canvas drawing", new ChangeMeter(canvasSurface));
  lines.push(agreement());
} catch (error) {
  lines.push(`failed: ${String(error)}`);
}
const out = document.createElement("pre");
out.id = "bench-out";
out.textContent = lines.join("\n");
document.body.appendChild(out);
