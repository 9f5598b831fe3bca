// The OCR engine in the real program's web view: its start (and its start again after it was
// ended), a warm read of a 1920×110 address strip and of the strip's address-bar area beside the
// Tesseract command-line program on the same picture, the longest stretch the page's main thread
// was held during reads, and the web process's memory before the first read, after 100 reads
// (ending and starting the engine again whenever its memory passes the page's bound, as the page
// does) and a minute after the last read (the engine ended after a minute without reads, as the
// page does). With BEFORE_BIN_DIR set to an older build's bin folder, the same figures for that
// build first, in the same run. Each build reads what its page gives its engine: the older one PNG
// pictures drawn and encoded on the page's thread, this one the host's pixels (cut in the engine's
// worker); the page's own work to prepare a picture is timed both ways. Needs a build (build/bin)
// and, for the comparison, Debian's tesseract-ocr.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { addressArea } from "../../page/src/checks/addresses/address-bar";
import { rawPicture } from "../../page/src/checks/addresses/ocr-picture";
import { ENGINE_HEAP_LIMIT_BYTES } from "../../page/src/checks/addresses/text-reader";
import { addressFromText } from "../../page/src/checks/computer/matching";
import { binDir, newProfile, repoRoot, startDesktop, startProgram } from "../../tests/harness/desktop";

const READS = 10;
const MANY_READS = Number(process.env.OCR_MANY_READS ?? 100);
// The resident and proportional set sizes (MiB) of the program's web processes.
function webProcessMemory(programPid: number): { text: string; rss: number } {
  const parents = new Map<number, number>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  const descends = (pid: number): boolean => {
    for (let p = parents.get(pid); p !== undefined && p > 1; p = parents.get(p)) if (p === programPid) return true;
    return false;
  };
  const figures: string[] = [];
  let rss = 0;
  for (const [pid] of parents) {
    if (!descends(pid)) continue;
    let cmd = "";
    try {
      cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8");
    } catch {
      continue;
    }
    if (!cmd.includes("WebKitWebProcess")) continue;
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const kb = (field: string) => Number(new RegExp(`^${field}:\\s+(\\d+)`, "m").exec(rollup)?.[1] ?? 0);
    rss += kb("Rss") / 1024;
    figures.push(`RSS ${(kb("Rss") / 1024).toFixed(0)} MiB, PSS ${(kb("Pss") / 1024).toFixed(0)} MiB`);
  }
  return { text: figures.join("; ") || "no web process found", rss };
}

const stats = (ms: number[]) => {
  const sorted = [...ms].sort((a, b) => a - b);
  return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms, min ${sorted[0].toFixed(0)} ms, max ${sorted[sorted.length - 1].toFixed(0)} ms`;
};

const scratch = mkdtempSync(join(tmpdir(), "zelkin-ocr-bench-"));
const builds: [string, string][] = [
  ...(process.env.BEFORE_BIN_DIR ? [["before", process.env.BEFORE_BIN_DIR] as [string, string]] : []),
  ["this build", binDir],
];
const fold = (t: string) => t.replace(/\s+/g, " ").trim();
const fixture = readFileSync(join(repoRoot, "tests", "fixtures", "address-bar", "chromium-light-1920.png"));
let stripFile = "";

for (const [label, dir] of builds) {
  const desktop = await startDesktop();
  const profile = newProfile();
  const program = await startProgram(desktop, { args: ["--hidden"], profile: profile.home, binary: join(dir, "zelkin-laptop-test") });
  try {
    await program.pageReady(30_000);
    await new Promise((r) => setTimeout(r, 3000)); // let the page settle
    const memoryBefore = webProcessMemory(program.process.pid!);

    // The strip: the top 110 rows of Chromium's 1920-wide window, as PNG.
    const strip = await program.eval<string>(`
      const bytes = Uint8Array.from(atob(${JSON.stringify(fixture.toString("base64"))}), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
      const canvas = new OffscreenCanvas(1920, 110);
      canvas.getContext("2d").drawImage(bitmap, 0, 0);
      window.__stripCanvas = canvas;
      const png = new Uint8Array(await (await canvas.convertToBlob({ type: "image/png" })).arrayBuffer());
      window.__strip = png;
      let text = "";
      for (const b of png) text += String.fromCharCode(b);
      return btoa(text);`);
    stripFile = join(scratch, "strip-1920x110.png");
    writeFileSync(stripFile, Buffer.from(strip, "base64"));

    const startCode = `
      const t0 = performance.now();
      const folder = new URL("ocr", location.href).href;
      const engine = await import(folder + "/engine.js");
      window.__ocrEngine = await engine.startEngine(folder);
      return { ms: performance.now() - t0, simd: engine.coreFile().includes("simd") };`;
    const start = await program.eval<{ ms: number; simd: boolean }>(startCode);

    // The strip's address-bar area, as the page finds it at its first read (this build's reader).
    const lines = await program.eval<{ text: string; lines: { text: string; box: { x: number; y: number; width: number; height: number } }[] } | null>(`
      return window.__ocrEngine.recognizeLines ? await window.__ocrEngine.recognizeLines(window.__strip) : null;`);
    const area = lines && addressArea(addressFromText(fold(lines.text)), lines.lines, { bytes: new Uint8Array(), width: 1920, height: 110 },
                                      { width: 1920, height: 110, rgba: new Uint8Array() });
    if (area) {
      await program.eval(`
        const a = ${JSON.stringify(area)};
        const canvas = new OffscreenCanvas(a.width, a.height);
        canvas.getContext("2d").drawImage(window.__stripCanvas, a.x, a.y, a.width, a.height, 0, 0, a.width, a.height);
        window.__area = new Uint8Array(await (await canvas.convertToBlob({ type: "image/png" })).arrayBuffer());
        return true;`);
    }

    // This build's page hands its engine the strip's pixels with the area to read.
    if (label !== "before") {
      const rgba = Buffer.from(await program.eval<string>(`
        const pixels = window.__stripCanvas.getContext("2d").getImageData(0, 0, 1920, 110).data;
        let text = "";
        for (let i = 0; i < pixels.length; i += 0x8000) text += String.fromCharCode(...pixels.subarray(i, i + 0x8000));
        return btoa(text);`), "base64");
      const pixels = { width: 1920, height: 110, rgba: new Uint8Array(rgba) };
      const raw = (a: { x: number; y: number; width: number; height: number }) =>
        Buffer.from(rawPicture(pixels, a, { width: a.width, height: a.height })).toString("base64");
      await program.eval(`
        const bytes = (b) => Uint8Array.from(atob(b), (c) => c.charCodeAt(0));
        window.__strip = bytes(${JSON.stringify(raw({ x: 0, y: 0, width: 1920, height: 110 }))});
        ${area ? `window.__area = bytes(${JSON.stringify(raw(area))});` : ""}
        return true;`);
    }
    // The page's own work for one picture of the strip, both ways.
    const preparing = await program.eval<{ canvas: number[]; copy: number[] }>(`
      const pixels = window.__stripCanvas.getContext("2d").getImageData(0, 0, 1920, 110).data;
      const canvas = [], copy = [];
      for (let i = 0; i < 10; i++) {
        let t0 = performance.now();
        const drawn = new OffscreenCanvas(1920, 110);
        drawn.getContext("2d").putImageData(new ImageData(new Uint8ClampedArray(pixels), 1920, 110), 0, 0);
        const out = new OffscreenCanvas(1920, 110);
        const ctx = out.getContext("2d");
        ctx.imageSmoothingEnabled = true;
        ctx.imageSmoothingQuality = "high";
        ctx.drawImage(drawn, 0, 0, 1920, 110, 0, 0, 1920, 110);
        await (await out.convertToBlob({ type: "image/png" })).arrayBuffer();
        canvas.push(performance.now() - t0);
        t0 = performance.now();
        const raw = new Uint8Array(36 + pixels.length);
        raw.set(pixels, 36);
        copy.push(performance.now() - t0);
      }
      return { canvas, copy };`);

    const timed = (picture: string) => program.eval<{ ms: number[]; text: string; longest: number; method: string; idleGap: number }>(`
      await window.__ocrEngine.recognize(${picture}); // warm-up
      // The longest task by the long-task observer where the engine has one; else the longest gap
      // between the beats of a worker's 4 ms timer (page timers are slowed while the window is
      // hidden, a worker's are not), beside the same gap over an idle stretch as long.
      let longest = 0;
      let method = "gap between a worker's 4 ms beats";
      let observer = null;
      if (typeof PerformanceObserver !== "undefined" && (PerformanceObserver.supportedEntryTypes || []).includes("longtask")) {
        method = "long-task observer";
        observer = new PerformanceObserver((list) => { for (const e of list.getEntries()) longest = Math.max(longest, e.duration); });
        observer.observe({ entryTypes: ["longtask"] });
      }
      const code = "setInterval(() => postMessage(0), 4);";
      const beats = new Worker(URL.createObjectURL(new Blob([code], { type: "text/javascript" })));
      let last = performance.now();
      let gap = 0;
      beats.onmessage = () => {
        const now = performance.now();
        gap = Math.max(gap, now - last);
        last = now;
      };
      await new Promise((r) => setTimeout(r, 200));
      gap = 0;
      last = performance.now();
      await new Promise((r) => setTimeout(r, 1000));
      const idleGap = gap;
      gap = 0;
      last = performance.now();
      const ms = [];
      let text = "";
      for (let i = 0; i < ${READS}; i++) {
        const t0 = performance.now();
        text = await window.__ocrEngine.recognize(${picture});
        ms.push(performance.now() - t0);
      }
      beats.terminate();
      observer?.disconnect();
      if (!observer) longest = gap;
      return { ms, text, longest, method, idleGap };`);
    const whole = await timed("window.__strip");
    const inArea = area ? await timed("window.__area") : null;

    // Many reads, of what the build reads each time: the area where it has one, else the strip.
    // An engine whose memory passed the page's bound is ended and started again, as the page does.
    // In rounds of 10, each within the harness's time for one evaluation.
    // An engine ended for want of reads gives everything back: its next start is a cold one.
    const coldStart = await program.eval<number>(`
      window.__ocrEngine.terminate(false);
      const t0 = performance.now();
      const folder = new URL("ocr", location.href).href;
      window.__ocrEngine = await (await import(folder + "/engine.js")).startEngine(folder);
      return performance.now() - t0;`);
    // An engine ended for its memory hands its compiled core to the next one (this build).
    const handedStart = await program.eval<number>(`
      window.__ocrEngine.terminate(true);
      const t0 = performance.now();
      const folder = new URL("ocr", location.href).href;
      window.__ocrEngine = await (await import(folder + "/engine.js")).startEngine(folder);
      return performance.now() - t0;`);
    const many: { restarts: number[]; heap: number | null } = { restarts: [], heap: null };
    for (let round = 0; round < MANY_READS; round += 10) {
      const part = await program.eval<{ restarts: number[]; heap: number | null }>(`
      const picture = window.__area ?? window.__strip;
      const restarts = [];
      let heap = null;
      for (let i = 0; i < ${Math.min(10, MANY_READS - round)}; i++) {
        await window.__ocrEngine.recognize(picture);
        if (!window.__ocrEngine.heapBytes) continue;
        heap = await window.__ocrEngine.heapBytes();
        if (heap > ${ENGINE_HEAP_LIMIT_BYTES}) {
          window.__ocrEngine.terminate(true);
          const t0 = performance.now();
          const folder = new URL("ocr", location.href).href;
          window.__ocrEngine = await (await import(folder + "/engine.js")).startEngine(folder);
          restarts.push(performance.now() - t0);
        }
      }
      return { restarts, heap };`);
      many.restarts.push(...part.restarts);
      many.heap = part.heap;
    }
    await new Promise((r) => setTimeout(r, 1000));
    const memoryAfter = webProcessMemory(program.process.pid!);
    // A minute without reads: this build's reader ends its engine then; an older one kept it.
    const ends = builds.length === 1 || label !== "before";
    if (ends) await program.eval(`window.__ocrEngine.terminate(); window.__ocrEngine = null; return true;`);
    await new Promise((r) => setTimeout(r, 60_000));
    const memoryLater = webProcessMemory(program.process.pid!);

    console.log(`== ${label} (${dir}); load average ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")} on ${spawnSync("nproc", { encoding: "utf8" }).stdout.trim()} cores`);
    console.log(`OCR engine start in the web view (${start.simd ? "SIMD" : "plain"} LSTM core): ${start.ms.toFixed(0)} ms (goal < 1000 ms)`);
    console.log(`  started again after an idle end: ${coldStart.toFixed(0)} ms; after an end for its memory: ${handedStart.toFixed(0)} ms`);
    console.log(`preparing a picture of the strip on the page's thread: by canvas and PNG ${stats(preparing.canvas)}; ` +
                `as a copy of its pixels ${stats(preparing.copy)} (${label === "before" ? "this build's page: canvas and PNG" : "this build's page: copy"})`);
    console.log(`warm read of a 1920×110 strip, ${READS} reads: ${stats(whole.ms)} (goal < 100 ms)`);
    console.log(`  text: ${fold(whole.text)}`);
    if (inArea && area) {
      console.log(`warm read of its address-bar area (${area.width}×${area.height} at x ${area.x}, y ${area.y}), ${READS} reads: ${stats(inArea.ms)}`);
      console.log(`  text: ${fold(inArea.text)}`);
    }
    console.log(`page main thread during the reads, longest (${whole.method}): strip ${whole.longest.toFixed(1)} ms` +
                `${inArea ? `, area ${inArea.longest.toFixed(1)} ms` : ""} (goal < 50 ms); over 1 s without reads: ${whole.idleGap.toFixed(1)} ms`);
    console.log(`${MANY_READS} more reads of ${area ? "the area" : "the strip"}: engine memory at the end ${many.heap === null ? "not told" : `${(many.heap / 2 ** 20).toFixed(0)} MiB`}, ` +
                `${many.restarts.length} restarts past the ${(ENGINE_HEAP_LIMIT_BYTES / 2 ** 20).toFixed(0)} MiB bound` +
                `${many.restarts.length ? ` (start again: ${stats(many.restarts)})` : ""}`);
    console.log(`web process memory before the first read: ${memoryBefore.text}`);
    console.log(`  after ${MANY_READS + 2 * READS + 3} reads: ${memoryAfter.text} (${(memoryAfter.rss - memoryBefore.rss).toFixed(0)} MiB RSS more; goal at most +40)`);
    console.log(`  a minute after the last read${ends ? " (engine ended)" : " (engine kept)"}: ${memoryLater.text} (${(memoryLater.rss - memoryBefore.rss).toFixed(0)} MiB RSS more)`);
  } finally {
    await program.stop();
    await desktop.stop();
    profile.remove();
  }
}

try {
  const cli: number[] = [];
  let cliText = "";
  let cliNote = "";
  for (let i = 0; i < READS; i++) {
    const t0 = performance.now();
    const r = spawnSync("tesseract", [stripFile, "-", "--psm", "11", "--oem", "1"], { encoding: "utf8" });
    if (r.error || r.status !== 0) {
      cliNote = `tesseract command-line program not run (${r.error?.message ?? r.stderr.trim()}); apt-get install tesseract-ocr`;
      break;
    }
    cli.push(performance.now() - t0);
    cliText = r.stdout;
  }
  if (cli.length) {
    console.log(`tesseract ${spawnSync("tesseract", ["--version"], { encoding: "utf8" }).stdout.split("\n")[0]} --psm 11 --oem 1, same strip, ${READS} runs (whole process each): ${stats(cli)}`);
    console.log(`  text: ${fold(cliText)}`);
  } else console.log(cliNote);
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
