// The OCR engine in the real program's web view: its start, a warm read of a 1920×110 address
// strip beside the Tesseract command-line program on the same picture, the longest stretch the
// page's main thread was held during reads, and the web process's memory before the first read
// and after 10 reads. Needs a build (build/bin) and, for the comparison, Debian's tesseract-ocr.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { newProfile, repoRoot, startDesktop, startProgram } from "../../tests/harness/desktop";

const READS = 10;

// The resident and proportional set sizes (MiB) of the program's web processes.
function webProcessMemory(programPid: number): string {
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
    figures.push(`RSS ${(kb("Rss") / 1024).toFixed(0)} MiB, PSS ${(kb("Pss") / 1024).toFixed(0)} MiB`);
  }
  return figures.join("; ") || "no web process found";
}

const stats = (ms: number[]) => {
  const sorted = [...ms].sort((a, b) => a - b);
  return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms, min ${sorted[0].toFixed(0)} ms, max ${sorted[sorted.length - 1].toFixed(0)} ms`;
};

const scratch = mkdtempSync(join(tmpdir(), "zelkin-ocr-bench-"));
const desktop = await startDesktop();
const profile = newProfile();
const program = await startProgram(desktop, { args: ["--hidden"], profile: profile.home });
try {
  await program.pageReady(30_000);
  await new Promise((r) => setTimeout(r, 3000)); // let the page settle
  const memoryBefore = webProcessMemory(program.process.pid!);

  // The strip: the top 110 rows of Chromium's 1920-wide window, as PNG.
  const fixture = readFileSync(join(repoRoot, "tests", "fixtures", "address-bar", "chromium-light-1920.png"));
  const strip = await program.eval<string>(`
    const bytes = Uint8Array.from(atob(${JSON.stringify(fixture.toString("base64"))}), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const canvas = new OffscreenCanvas(1920, 110);
    canvas.getContext("2d").drawImage(bitmap, 0, 0);
    const png = new Uint8Array(await (await canvas.convertToBlob({ type: "image/png" })).arrayBuffer());
    window.__strip = png;
    let text = "";
    for (const b of png) text += String.fromCharCode(b);
    return btoa(text);`);
  const stripFile = join(scratch, "strip-1920x110.png");
  writeFileSync(stripFile, Buffer.from(strip, "base64"));

  const start = await program.eval<{ ms: number; simd: boolean }>(`
    const t0 = performance.now();
    const folder = new URL("ocr", location.href).href;
    const engine = await import(folder + "/engine.js");
    window.__ocrEngine = await engine.startEngine(folder);
    return { ms: performance.now() - t0, simd: engine.coreFile().includes("simd") };`);

  const reads = await program.eval<{ ms: number[]; text: string; longest: number; method: string; idleGap: number }>(`
    await window.__ocrEngine.recognize(window.__strip); // warm-up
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
    await new Promise((r) => setTimeout(r, 3000));
    const idleGap = gap;
    gap = 0;
    last = performance.now();
    const ms = [];
    let text = "";
    for (let i = 0; i < ${READS}; i++) {
      const t0 = performance.now();
      text = await window.__ocrEngine.recognize(window.__strip);
      ms.push(performance.now() - t0);
    }
    beats.terminate();
    observer?.disconnect();
    if (!observer) longest = gap;
    return { ms, text, longest, method, idleGap };`);
  await new Promise((r) => setTimeout(r, 1000));
  const memoryAfter = webProcessMemory(program.process.pid!);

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
  const fold = (t: string) => t.replace(/\s+/g, " ").trim();
  console.log(`OCR engine start in the web view (${start.simd ? "SIMD" : "plain"} LSTM core): ${start.ms.toFixed(0)} ms (goal < 2000 ms)`);
  console.log(`warm read of a 1920×110 strip, ${READS} reads in the web view: ${stats(reads.ms)} (goal < 150 ms)`);
  console.log(`  text: ${fold(reads.text)}`);
  if (cli.length) {
    console.log(`tesseract ${spawnSync("tesseract", ["--version"], { encoding: "utf8" }).stdout.split("\n")[0]} --psm 11 --oem 1, same picture, ${READS} runs (whole process each): ${stats(cli)}`);
    console.log(`  text: ${fold(cliText)}`);
  } else console.log(cliNote);
  console.log(`page main thread during the reads, longest (${reads.method}): ${reads.longest.toFixed(1)} ms (goal < 50 ms); over 3 s without reads: ${reads.idleGap.toFixed(1)} ms`);
  console.log(`machine load (1 min) at the end: ${readFileSync("/proc/loadavg", "utf8").split(" ")[0]} on ${spawnSync("nproc", { encoding: "utf8" }).stdout.trim()} cores`);
  console.log(`web process memory before the first read: ${memoryBefore}`);
  console.log(`web process memory after ${READS + 1} reads: ${memoryAfter}`);
} finally {
  await program.stop();
  await desktop.stop();
  profile.remove();
  rmSync(scratch, { recursive: true, force: true });
}
