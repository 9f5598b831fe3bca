// The program's always-on cost on an ordinary desktop: one 1920x1080 screen (then, with
// SECOND_SCREEN=1, a 2560x1440 one beside it), ~20 windows of which two are Chromium with pages
// open, nothing on the distraction list. Runs the real program hidden, linked and then in a zelk
// in, and prints per phase the CPU per minute and resident memory of each of its processes (host,
// web process, network process), the calls the page made, and the host's share per job: the CPU of
// one computer reading and one screens pack on the same desktop (zelkin-probe-bench) times how often
// the page asked for them, and the page's own time per job part. CPU figures are CPU time, not wall
// time, but still grow with a loaded machine: the load average is printed beside them.
// The network while linked: the backend calls by kind, the connections opened to the backend, and
// (as root, with the local backend's process in reach) the requests it read, preflights included.
// With BEFORE_BIN_DIR set to an older build's bin folder, that build runs first in the same run.
// Needs the local backend (SUPABASE_URL etc. from `zelkin-backend env`), chromium, xmessage, xrandr.
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { watchBackendRequests } from "../lib/backend-requests";
import { busyDesktop, type BusyDesktop } from "../lib/desktop";
import { cpuSeconds, descendants, rssKiB } from "../lib/procs";
import { callsByKind, link, logCalls, phoneSimulator, readCalls } from "../lib/program";
import { binDir, newProfile, startDesktop, startProgram, type Desktop, type Program } from "../../tests/harness/desktop";

const minutes = Number(process.env.COST_MINUTES ?? 5);
const secondScreen = process.env.SECOND_SCREEN === "1";

const mib = (kib: number) => `${(kib / 1024).toFixed(1)} MiB`;
const load = () => loadavg().map((l) => l.toFixed(1)).join(" ");

function processes(host: number): { pid: number; name: string }[] {
  return [{ pid: host, name: "host (zelkin-laptop)" }, ...descendants(host)];
}

type PartTimes = Record<string, { runs: number; ms: number }>;
const pageTimes = (program: Program) =>
  program.eval<PartTimes>(`return typeof window.zelkinJobTimes === "function" ? JSON.parse(window.zelkinJobTimes()) : {}`);

// The page's own account of where its time went in the phase: wall time per part of its jobs.
// Parts marked (wall) include waiting (for the host, the backend or a worker); the others are the
// page's thread at work, the web process's CPU for that part.
function printPageTimes(before: PartTimes, after: PartTimes, span: number): void {
  console.log("  the page's time per job part (ms per minute; runs per minute; ms a run):");
  for (const part of Object.keys(after).sort()) {
    const runs = after[part].runs - (before[part]?.runs ?? 0);
    const ms = after[part].ms - (before[part]?.ms ?? 0);
    if (runs === 0) continue;
    console.log(`    ${part.padEnd(52)} ${(ms / span).toFixed(1).padStart(8)} ms/min ${(runs / span).toFixed(1).padStart(6)}/min ` +
                `${(ms / runs).toFixed(2).padStart(8)} ms a run`);
  }
}

// The backend's port, from its address.
const backendPort = Number(new URL(process.env.SUPABASE_URL ?? "http://127.0.0.1:54321").port || 80);

// The client ports of every TCP connection with the backend's port seen in the network
// namespace's tables; a closed connection stays listed for a minute (TIME_WAIT), so sampling each
// second sees every connection opened.
function backendConnections(seen: Set<string>): void {
  const port = backendPort.toString(16).toUpperCase().padStart(4, "0");
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let text = "";
    try { text = readFileSync(table, "utf8"); } catch { continue; }
    for (const line of text.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 4) continue;
      const [local, remote] = [f[1], f[2]];
      const lp = local.split(":")[1];
      const rp = remote.split(":")[1];
      if (rp === port && lp !== port) seen.add(lp);
    }
  }
}

async function phase(label: string, host: number, program: Program): Promise<number> {
  const list = processes(host);
  const before = list.map((p) => cpuSeconds(p.pid));
  const timesBefore = await pageTimes(program);
  const t0 = Date.now();
  const load0 = load();
  const connections = new Set<string>();
  backendConnections(connections);
  const already = new Set(connections);
  const sampler = setInterval(() => backendConnections(connections), 1000);
  const requests = watchBackendRequests(backendPort);
  await new Promise((r) => setTimeout(r, minutes * 60_000));
  clearInterval(sampler);
  const seen = await requests?.stop();
  backendConnections(connections);
  const span = (Date.now() - t0) / 60_000;
  console.log(`${label}, over ${(span * 60).toFixed(0)} s (load average before ${load0}, after ${load()}):`);
  let cpu = 0;
  let rss = 0;
  list.forEach((p, i) => {
    let used = 0, kib = 0;
    try { used = (cpuSeconds(p.pid) - before[i]) / span; kib = rssKiB(p.pid); } catch { /* ended */ }
    cpu += used;
    rss += kib;
    console.log(`  ${p.name.padEnd(24)} ${used.toFixed(2).padStart(6)} CPU s/min = ${(used / 0.6).toFixed(2).padStart(5)}% of a core, resident ${mib(kib)}`);
  });
  console.log(`  ${"whole program".padEnd(24)} ${cpu.toFixed(2).padStart(6)} CPU s/min = ${(cpu / 0.6).toFixed(2).padStart(5)}% of a core, resident ${mib(rss)}`);
  printPageTimes(timesBefore, await pageTimes(program), span);
  const opened = [...connections].filter((c) => !already.has(c)).length;
  console.log(`  connections to the backend: ${already.size} open or closing at the start, ${(opened / span).toFixed(1)}/min opened`);
  if (seen) {
    console.log("  requests the backend read (per minute; preflights included; its socket reads traced):");
    for (const [line, count] of [...seen].sort()) console.log(`    ${line.padEnd(50)} ${(count / span).toFixed(1).padStart(6)}/min`);
  }
  return span;
}

function printCalls(log: Awaited<ReturnType<typeof readCalls>>, span: number): Map<string, Awaited<ReturnType<typeof readCalls>>> {
  const byKind = callsByKind(log);
  console.log("  calls the page made (per minute; median wall time from ask to answer):");
  for (const [kind, calls] of byKind) {
    const walls = calls.filter((c) => c[2]).map((c) => c[2] - c[1]).sort((a, b) => a - b);
    console.log(`    ${kind.padEnd(22)} ${(calls.length / span).toFixed(1).padStart(6)}/min, median ${walls[Math.floor(walls.length / 2)] ?? "-"} ms`);
  }
  return byKind;
}

// CPU of one host job on this desktop, measured in a process of its own.
function perCallCpuMs(desktop: Desktop, job: "computer" | "screens"): number | undefined {
  const r = spawnSync(join(binDir, "zelkin-probe-bench"), [job, "20"], { env: desktop.env, encoding: "utf8" });
  // A computer reading as the running program takes it each second: a kept one, when nothing changed.
  const m = /nothing changed:\s+median CPU\s+([0-9.]+) ms/.exec(r.stdout) ?? /median CPU\s+([0-9.]+) ms/.exec(r.stdout);
  return m ? Number(m[1]) : undefined;
}

const builds: [string, string][] = [
  ...(process.env.BEFORE_BIN_DIR ? [["before", process.env.BEFORE_BIN_DIR] as [string, string]] : []),
  ["this build", binDir],
];
for (const [buildLabel, dir] of builds) {
console.log(`== ${buildLabel} (${dir})`);
// A phone of its own for each build's program.
const phone = phoneSimulator();
const desktop = await startDesktop(secondScreen ? { width: 4480, height: 1440 } : { width: 1920, height: 1080 });
const profile = newProfile();
let program: Awaited<ReturnType<typeof startProgram>> | undefined;
let busy: BusyDesktop | undefined;
try {
  busy = await busyDesktop(desktop, secondScreen);
  console.log(`desktop: ${secondScreen ? "1920x1080 + 2560x1440" : "1920x1080"}, ` +
              `${desktop.run("xdotool", ["search", "--onlyvisible", "--name", "."]).stdout.trim().split("\n").length} visible windows`);
  program = await startProgram(desktop, { args: ["--hidden"], profile: profile.home, binary: join(dir, "zelkin-laptop-test") });
  const host = program.process.pid!;
  await program.pageReady(60_000);
  await link(program, phone, `cost${process.pid}${buildLabel.length}`);
  await new Promise((r) => setTimeout(r, 15_000));
  await logCalls(program);
  const linkedSpan = await phase("hidden, linked, no zelk in", host, program);
  printCalls(await readCalls(program), linkedSpan);
  phone("start", String(minutes + 10));
  await new Promise((r) => setTimeout(r, 15_000));
  await logCalls(program);
  const span = await phase("hidden, zelk in running, nothing found", host, program);
  const byKind = printCalls(await readCalls(program), span);
  phone("end");
  console.log(`  host jobs (CPU of one call on this desktop x calls per minute; load average ${load()}):`);
  for (const job of ["computer", "screens"] as const) {
    const ms = perCallCpuMs(desktop, job);
    const rate = (byKind.get(job)?.length ?? 0) / span;
    console.log(`    ${job.padEnd(22)} ${ms === undefined ? "?" : ms.toFixed(2)} ms a call x ${rate.toFixed(1)}/min = ` +
                `${ms === undefined ? "?" : (ms * rate / 1000).toFixed(2)} CPU s/min`);
  }
} finally {
  await program?.stop();
  busy?.stop();
  await desktop.stop();
  profile.remove();
}
}
