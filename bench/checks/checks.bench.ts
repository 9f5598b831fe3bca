// Figures for the checks' per-second work:
//  - evaluateReading on a reading of 300 programs and 40 windows against a 500-name list
//    (goal: median under 2 ms);
//  - measure of one 640×360 screen by a change meter (goal: median under 3 ms). Node has no
//    canvas, so the drawing here is the plain-code area average; the grey conversion and the
//    comparison, the part the page runs in script, are timed on their own as well.
import { ChangeMeter, THUMB_HEIGHT, THUMB_WIDTH, compareThumbnails, greyInto } from "../../page/checks/change";
import { ComputerChecks } from "../../page/checks/computer";
import { areaAverageSurface } from "../../page/checks/surface";
import type { CheckSettings, ComputerReading, ScreenPicture } from "../../page/checks/types";

function stats(label: string, samples: number[], goalMs: number): void {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q: number) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  const mean = s.reduce((a, b) => a + b, 0) / s.length;
  console.log(
    `${label}: median ${at(0.5).toFixed(3)} ms, p95 ${at(0.95).toFixed(3)} ms, mean ${mean.toFixed(3)} ms, ` +
      `min ${s[0].toFixed(3)} ms over ${s.length} runs (goal: median under ${goalMs} ms)`,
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

const blocklist = Array.from({ length: 500 }, (_, i) => (i % 10 === 0 ? `${listWord()} ${listWord()}` : listWord()));
blocklist.push("tv episode");
const settings: CheckSettings = {
  blocklist,
  apps: Array.from({ length: 40 }, () => ({ name: listWord(), win: [listWord(), listWord()], mac: [listWord()] })),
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

const evalSamples: number[] = [];
for (let i = 0; i < 2200; i += 1) {
  clock += 1000;
  const t0 = performance.now();
  checks.evaluateReading(clock, settings);
  const dt = performance.now() - t0;
  if (i >= 200) evalSamples.push(dt);
}
console.log(
  `reading: ${reading.apps.length} programs, ${reading.windows.length} windows; ` +
    `list: ${blocklist.length} names, ${settings.apps!.length} program entries, ${settings.sites!.length} sites; ` +
    `found: ${checks.tracker.list().map((i) => i.key).join(", ")}`,
);
stats("evaluateReading", evalSamples, 2);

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

const pictures = [screen(0), screen(40)];
const meter = new ChangeMeter(areaAverageSurface);
const measureSamples: number[] = [];
for (let i = 0; i < 1200; i += 1) {
  const t0 = performance.now();
  meter.measure(pictures[i % 2]);
  const dt = performance.now() - t0;
  if (i >= 200) measureSamples.push(dt);
}
stats("measure 640x360 (area-average drawing + grey + compare)", measureSamples, 3);

const surface = areaAverageSurface(THUMB_WIDTH, THUMB_HEIGHT)!;
const rgbaA = Uint8ClampedArray.from(surface.draw(pictures[0]));
const rgbaB = Uint8ClampedArray.from(surface.draw(pictures[1]));
const greyA = new Uint8Array(THUMB_WIDTH * THUMB_HEIGHT);
const greyB = new Uint8Array(THUMB_WIDTH * THUMB_HEIGHT);
const compareSamples: number[] = [];
for (let i = 0; i < 5200; i += 1) {
  const t0 = performance.now();
  greyInto(i % 2 ? rgbaA : rgbaB, i % 2 ? greyA : greyB);
  compareThumbnails(greyA, greyB);
  const dt = performance.now() - t0;
  if (i >= 200) compareSamples.push(dt);
}
stats("grey + compare of one 192x108 thumbnail", compareSamples, 3);
