// The program's memory: where each process's resident memory goes at rest (hidden and linked), and
// whether it grows over a long zelk in on a desktop whose screen changes now and then.
// Prints per process RSS, PSS and USS: RSS counts shared library pages in full in every process;
// PSS shares them among the processes that map them, so the program's PSS adds up to its real
// cost when nothing else maps the same libraries; USS is the private part alone. Both PSS and USS
// shrink when other programs on the machine map the same libraries; anon (pages backed by no file,
// including a library's relocated data) is the one figure other programs do not change. "own pages"
// counts each physical page the processes map once (from pagemap, as root): what the program's PSS
// would be with nothing else mapping the same pages, beside the part of it no other program maps. Then a
// breakdown by kind of memory, samples over the zelk in, the CPU it took, and the growth per hour
// from a least-squares fit over the samples after the warm-up.
// Asserts nothing.
// Needs the local backend (SUPABASE_URL etc. from `zelkin-backend env`), xmessage, xdotool.
//   MEMORY_MINUTES (30)  length of the zelk in (0: none, the figures at rest alone)
//   SAMPLE_SECONDS (30)  how often the figures are read
//   WARMUP_MINUTES (5)   samples left out of the growth fit
//   REST_SECONDS (60)    wait after linking before the at-rest figures
//   MEMORY_SHOWN (0)     1: the window shown all through, as after an alert brought it up
import { spawn, type ChildProcess } from "node:child_process";
import { loadavg } from "node:os";
import { cpuSeconds, descendants } from "../lib/procs";
import { breakdown, distinctPages, rollup, slope, type Rollup } from "../lib/smaps";
import { link, phoneSimulator } from "../lib/program";
import { newProfile, programWindows, startDesktop, startProgram, waitFor, type Desktop } from "../../tests/harness/desktop";

const minutes = Number(process.env.MEMORY_MINUTES ?? 30);
const sampleSeconds = Number(process.env.SAMPLE_SECONDS ?? 30);
const warmupMinutes = Number(process.env.WARMUP_MINUTES ?? 5);
const restSeconds = Number(process.env.REST_SECONDS ?? 60);
const shown = process.env.MEMORY_SHOWN === "1";
const phone = phoneSimulator();
const windows: ChildProcess[] = [];

const mib = (kib: number) => (kib / 1024).toFixed(1).padStart(7);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function processes(host: number): { pid: number; name: string }[] {
  const label = (name: string) => name.startsWith("WebKitWebProces") ? "web process"
    : name.startsWith("WebKitNetworkPr") ? "network process" : name;
  return [{ pid: host, name: "host" }, ...descendants(host).map((p) => ({ pid: p.pid, name: label(p.name) }))];
}

function readAll(host: number): Map<string, Rollup> {
  const out = new Map<string, Rollup>();
  for (const p of processes(host)) {
    try { out.set(p.name, rollup(p.pid)); } catch { /* ended between listing and reading */ }
  }
  return out;
}

function printRollups(label: string, figures: Map<string, Rollup>, host?: number): void {
  console.log(`${label}:`);
  console.log(`  ${"process".padEnd(16)} ${"RSS".padStart(7)} ${"PSS".padStart(7)} ${"USS".padStart(7)} ${"anon".padStart(7)} ${"file".padStart(7)} ${"shmem".padStart(7)}  (MiB; USS = private pages; PSS split into anon/file/shmem)`);
  let rss = 0, pss = 0, uss = 0;
  for (const [name, r] of figures) {
    rss += r.rss;
    pss += r.pss;
    uss += r.uss;
    console.log(`  ${name.padEnd(16)} ${mib(r.rss)} ${mib(r.pss)} ${mib(r.uss)} ${mib(r.pssAnon)} ${mib(r.pssFile)} ${mib(r.pssShmem)}`);
  }
  console.log(`  ${"whole program".padEnd(16)} ${mib(rss)} ${mib(pss)} ${mib(uss)}`);
  if (host === undefined) return;
  const own = distinctPages(processes(host).map((p) => p.pid));
  console.log(`  ${"own pages".padEnd(16)} ${mib(own.distinct)} ${"".padStart(7)} ${mib(own.exclusive)}  ` +
              `(each physical page the processes map, counted once: the PSS with nothing else mapping them; ` +
              `beside it the ones no other program maps${own.swapped ? `; ${mib(own.swapped).trim()} swapped` : ""})`);
  console.log(`  own pages by kind (MiB): ${[...own.byKind].sort((a, b) => b[1] - a[1]).filter(([, k]) => k >= 512)
    .map(([kind, k]) => `${kind} ${mib(k).trim()}`).join("; ")}`);
}

function printBreakdown(host: number): void {
  for (const p of processes(host)) {
    let parts;
    try { parts = breakdown(p.pid); } catch { continue; }
    console.log(`  ${p.name} (pid ${p.pid}), by kind (RSS / PSS MiB):`);
    for (const k of parts.byKind.filter((k) => k.rss >= 512))
      console.log(`    ${k.name.padEnd(52)} ${mib(k.rss)} ${mib(k.pss)}`);
    console.log(`    biggest mappings:`);
    for (const f of parts.byFile.slice(0, 8))
      console.log(`    ${(f.name.length > 52 ? "…" + f.name.slice(-51) : f.name).padEnd(52)} ${mib(f.rss)} ${mib(f.pss)}`);
  }
}

// Small windows that come, go, move and change title now and then, so the screen changes.
let changes = 0;
function changeScreen(desktop: Desktop): void {
  changes++;
  if (windows.length < 6 || changes % 3 === 0) {
    windows.push(spawn("xmessage", ["-geometry", `${200 + (changes % 5) * 40}x80+${(changes * 97) % 1500}+${(changes * 61) % 900}`,
                                    "-title", `Window ${changes}`, `change ${changes} `.repeat(changes % 7 + 1)],
                       { env: desktop.env, stdio: "ignore" }));
  }
  if (windows.length > 8) windows.shift()!.kill();
  if (changes % 2 === 0) desktop.run("xdotool", ["search", "--name", "^Window [0-9]+$", "windowmove", "%@", String((changes * 53) % 1400), String((changes * 37) % 800)]);
}

const desktop = await startDesktop({ width: 1920, height: 1080 });
const profile = newProfile();
let program: Awaited<ReturnType<typeof startProgram>> | undefined;
try {
  for (let i = 0; i < 6; i++) changeScreen(desktop);
  await waitFor("the small windows", () => desktop.run("xdotool", ["search", "--name", "^Window [0-9]+$"]).status === 0, 30_000);
  program = await startProgram(desktop, { args: shown ? [] : ["--hidden"], profile: profile.home });
  const host = program.process.pid!;
  await program.pageReady(60_000);
  await link(program, phone, `memory${process.pid}`);
  await sleep(restSeconds * 1000);
  printRollups(`${shown ? "shown" : "hidden"}, linked, ${restSeconds} s after linking`, readAll(host), host);
  printBreakdown(host);

  // MEMORY_MINUTES=0: the figures at rest alone.
  if (minutes > 0) {
    phone("start", String(minutes + 10));
    const t0 = Date.now();
    const samples: { minute: number; figures: Map<string, Rollup> }[] = [];
    const cpuAtStart = new Map(processes(host).map((p) => [p.name, cpuSeconds(p.pid)]));
    let nextChange = 0;
    console.log(`zelk in for ${minutes} min, a sample every ${sampleSeconds} s (whole program RSS / PSS / USS MiB; "shown" while the window is on screen):`);
    while (Date.now() - t0 < minutes * 60_000) {
      const minute = (Date.now() - t0) / 60_000;
      const figures = readAll(host);
      samples.push({ minute, figures });
      let rss = 0, pss = 0, uss = 0;
      for (const r of figures.values()) { rss += r.rss; pss += r.pss; uss += r.uss; }
      const each = [...figures].map(([n, r]) => `${n} ${(r.rss / 1024).toFixed(0)}/${(r.pss / 1024).toFixed(0)}/${(r.uss / 1024).toFixed(0)}`).join(", ");
      const onScreen = programWindows(desktop, true).length > 0 ? "  shown" : "";
      console.log(`  ${minute.toFixed(1).padStart(6)} min  ${mib(rss)} / ${mib(pss)} / ${mib(uss)}   (${each})${onScreen}`);
      while (nextChange <= Date.now()) {
        changeScreen(desktop);
        nextChange = Date.now() + 10_000 + Math.floor(Math.random() * 40_000);
      }
      await sleep(sampleSeconds * 1000);
    }
    const span = (Date.now() - t0) / 60_000;
    console.log(`CPU over the zelk in (the page's jobs and the memory settings' cost; load average ${loadavg().map((l) => l.toFixed(1)).join(" ")}):`);
    for (const p of processes(host)) {
      const used = (cpuSeconds(p.pid) - (cpuAtStart.get(p.name) ?? 0)) / span;
      console.log(`  ${p.name.padEnd(16)} ${used.toFixed(2).padStart(6)} CPU s/min`);
    }
    const end = readAll(host);
    printRollups(`after ${minutes} min of the zelk in`, end, host);
    printBreakdown(host);
    phone("end");

    const fit = samples.filter((s) => s.minute >= warmupMinutes);
    console.log(`growth per hour over ${fit.length} samples from minute ${warmupMinutes} (least-squares fit; MiB/h):`);
    const names = [...new Set(samples.flatMap((s) => [...s.figures.keys()]))];
    const series = (pick: (f: Map<string, Rollup>) => number) => [fit.map((s) => s.minute / 60), fit.map((s) => pick(s.figures) / 1024)] as const;
    for (const name of [...names, "whole program"]) {
      const pick = (key: "rss" | "pss" | "uss" | "anonymous") => (f: Map<string, Rollup>) =>
        name === "whole program" ? [...f.values()].reduce((a, r) => a + r[key], 0) : f.get(name)?.[key] ?? NaN;
      const rate = (key: "rss" | "pss" | "uss" | "anonymous") => {
        const v = slope(...series(pick(key)));
        return `${key === "anonymous" ? "anon" : key.toUpperCase()} ${v >= 0 ? "+" : ""}${v.toFixed(1)}`;
      };
      const peak = Math.max(...samples.map((s) => pick("rss")(s.figures)));
      console.log(`  ${name.padEnd(16)} ${rate("rss")}, ${rate("pss")}, ${rate("uss")}, ${rate("anonymous")} MiB/h; peak RSS ${mib(peak).trim()} MiB`);
    }
  }
} finally {
  await program?.stop();
  for (const w of windows) w.kill();
  await desktop.stop();
  profile.remove();
}
