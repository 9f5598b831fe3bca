// The benchmark cases of the checks, shared by the node run and the browser-engine runs.
//  - evaluateReading on a reading of 300 programs and 40 windows against a 500-name list
//    (goal: median under 2 ms);
//  - measure of one 640×360 screen by a change meter (goal: median under 3 ms).
// Browser clocks are coarse (WebKit rounds to a millisecond), so calls are timed in batches (ten,
// or a hundred for the sub-millisecond comparison) and each figure is the per-call time of a batch.
import { ChangeMeter, THUMB_HEIGHT, THUMB_WIDTH, type SurfaceFactory, compareThumbnails, greyInto } from "../../page/src/checks/screens/change";
import { ComputerChecks } from "../../page/src/checks/computer/computer";
import type { CheckSettings, ComputerReading, ScreenPicture } from "../../page/src/checks/types";

function timed(
  label: string,
  batches: number,
  warmup: number,
  goalMs: number,
  call: (i: number) => void,
  BATCH = 10,
): string {
  const perCall: number[] = [];
  let i = 0;
  for (let b = 0; b < batches + warmup; b += 1) {
    const t0 = performance.now();
    for (let k = 0; k < BATCH; k += 1) call(i++);
    const dt = (performance.now() - t0) / BATCH;
    if (b >= warmup) perCall.push(dt);
  }
  perCall.sort((a, b) => a - b);
  const at = (q: number) => perCall[Math.min(perCall.length - 1, Math.floor(q * perCall.length))];
  return (
    `${label}: median ${at(0.5).toFixed(3)} ms, p95 ${at(0.95).toFixed(3)} ms, min ${perCall[0].toFixed(3)} ms ` +
    `(${batches} batches of ${BATCH}; goal: median under ${goalMs} ms)`
  );
}

// A deterministic word maker, so every run measures the same texts.
let seed = 12345;
function rnd(n: number): number {
  seed = (seed * 1103515245 + 12345) & 0x7fffffff;
  return seed % n;
}
// Listed names and the laptop's own texts come from different syllables, so only the names
// planted below are found.
const listSyllables = ["ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ze", "qu", "bra", "dex", "fin", "gor", "hum"];
const textSyllables = ["pe", "da", "wo", "ji", "cu", "ho", "ty", "gle", "mar", "pon", "sel", "trin", "ux", "bel", "cor"];
function makeWord(syllables: string[], parts: number): string {
  let w = "";
  for (let i = 0; i < parts; i += 1) w += syllables[rnd(syllables.length)];
  return w;
}
const listWord = () => makeWord(listSyllables, 3 + rnd(3));
const word = () => makeWord(textSyllables, 2 + rnd(3));

export function benchEvaluate(): string[] {
  const blocklist = Array.from({ length: 500 }, (_, i) => (i % 10 === 0 ? `${listWord()} ${listWord()}` : listWord()));
  blocklist.push("tv episode");
  const settings: CheckSettings = {
    blocklist,
    apps: Array.from({ length: 40 }, () => ({ name: listWord(), win: [listWord(), listWord()], mac: [listWord()], linux: [listWord()] })),
    sites: Array.from({ length: 100 }, () => `${listWord()}.example`),
    warningSeconds: 5,
    warningAllowance: 2,
  };
  const browsers = ["chrome", "firefox", "msedge"];
  const reading: ComputerReading = {
    apps: Array.from({ length: 300 }, (_, i) => `${word()}${i}`).sort(),
    windows: Array.from({ length: 40 }, (_, i) => {
      const browser = i % 3 === 0;
      const title = Array.from({ length: 6 + rnd(6) }, () => word()).join(" ");
      return {
        app: browser ? browsers[i % browsers.length] : `${word()}${i}`,
        title: i === 5 ? `${title} ${blocklist[7]} - S01E02` : i === 9 ? `${blocklist[200]} ${title}` : title,
        url: browser ? `https://www.${word()}.example/${word()}/${word()}?q=${word()}` : "",
        front: i === 0,
      };
    }),
    idle: { key: 3, mouse: 2, any: 2, separate: true },
    me: "zelkin-laptop",
  };
  reading.windows[3].url = `https://m.${settings.sites![4]}/page`;
  reading.apps.push(settings.apps![2].win[0]);

  let clock = 0;
  const checks = new ComputerChecks({
    now: () => clock,
    computer: async () => reading,
    storage: null,
    zelkInRunning: () => true,
    heldZelkInId: () => "z1",
    studySites: () => [],
    chainBelongsTo: () => true,
    settings: () => settings,
    requestReport: () => undefined,
    liveFlag: () => false,
  });
  checks.zelkInStarted("z1");
  checks.lastReading = reading;
  const figure = timed("evaluateReading", 200, 50, 2, () => {
    clock += 1000;
    checks.evaluateReading(clock, settings);
  });
  return [
    `reading: ${reading.apps.length} programs, ${reading.windows.length} windows; ` +
      `list: ${blocklist.length} names, ${settings.apps!.length} program entries, ${settings.sites!.length} sites; ` +
      `found: ${checks.tracker.list().map((i) => i.key).join(", ")}`,
    figure,
  ];
}

export function screen(shift: number): ScreenPicture {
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

export function benchMeasure(label: string, makeSurface: SurfaceFactory): string {
  const pictures = [screen(0), screen(40)];
  const meter = new ChangeMeter(makeSurface);
  return timed(`measure 640x360 (${label})`, 100, 10, 3, (i) => meter.measure(pictures[i % 2]));
}

export function benchCompare(makeSurface: SurfaceFactory): string {
  const surface = makeSurface(THUMB_WIDTH, THUMB_HEIGHT)!;
  const rgba = [Uint8ClampedArray.from(surface.draw(screen(0))), Uint8ClampedArray.from(surface.draw(screen(40)))];
  const grey = [new Uint8Array(THUMB_WIDTH * THUMB_HEIGHT), new Uint8Array(THUMB_WIDTH * THUMB_HEIGHT)];
  return timed(
    "grey + compare of one 192x108 thumbnail",
    100,
    5,
    3,
    (i) => {
      greyInto(rgba[i % 2], grey[i % 2]);
      compareThumbnails(grey[0], grey[1]);
    },
    100,
  );
}

// How far two drawings of a sharp half-dark, half-light picture lie apart.
export function drawingAgreement(a: SurfaceFactory, b: SurfaceFactory): string {
  const pic = screen(0);
  for (let i = 0; i < pic.data.length; i += 4) {
    const v = (i / 4) % 640 < 320 ? 30 : 220;
    pic.data[i] = pic.data[i + 1] = pic.data[i + 2] = v;
  }
  const sa = a(THUMB_WIDTH, THUMB_HEIGHT);
  const sb = b(THUMB_WIDTH, THUMB_HEIGHT);
  if (!sa || !sb) return "drawing agreement: no surface";
  const x = sa.draw(pic);
  const y = sb.draw(pic);
  let worst = 0;
  for (let i = 0; i < x.length; i += 1) worst = Math.max(worst, Math.abs(x[i] - y[i]));
  return `largest channel difference between canvas and area-average drawing: ${worst}`;
}
