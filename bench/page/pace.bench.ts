// The real program, hidden, linked and in a zelk in, over several minutes: how often it reads the
// computer and the screens and how often it reports. Every host command and backend call goes
// through the page's fetch, which this wraps once to note the time of each.
// Needs the local backend (SUPABASE_URL etc. from `zelkin-backend env`) and the phone simulator.
import { cpuSeconds, webProcess } from "../lib/procs";
import { callsByKind, link, logCalls, phoneSimulator, readCalls } from "../lib/program";
import { newProfile, startDesktop, startProgram } from "../../tests/harness/desktop";

const minutes = Number(process.env.PACE_MINUTES ?? 10);
const phone = phoneSimulator();

async function cpuPerMinute(label: string, host: number, seconds: number): Promise<void> {
  const web = webProcess(host);
  if (!web) return void console.log(`  ${label}: no web process found`);
  const [w0, h0, t0] = [cpuSeconds(web), cpuSeconds(host), Date.now()];
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const minutes = (Date.now() - t0) / 60000;
  const w = (cpuSeconds(web) - w0) / minutes;
  const h = (cpuSeconds(host) - h0) / minutes;
  console.log(`  ${label}: page (web process) ${w.toFixed(2)} CPU s/min = ${(w / 60 * 100).toFixed(2)}% of a core; ` +
              `host ${h.toFixed(2)} CPU s/min (its readings included)`);
}

const desktop = await startDesktop();
const profile = newProfile();
const program = await startProgram(desktop, { args: ["--hidden"], profile: profile.home });
try {
  await program.pageReady(60_000);
  await link(program, phone, `pace${process.pid}`);
  console.log("CPU time per minute of a hidden program:");
  await new Promise((r) => setTimeout(r, 10_000));
  await cpuPerMinute("linked, no zelk in", program.process.pid!, 60);
  phone("start", String(minutes + 5));
  await new Promise((r) => setTimeout(r, 10_000));
  await logCalls(program);
  const started = Date.now();
  await cpuPerMinute("zelk in running, nothing found", program.process.pid!, minutes * 60);
  const byKind = callsByKind(await readCalls(program));
  const seconds = (Date.now() - started) / 1000;
  console.log(`hidden window, linked, zelk in running, over ${seconds.toFixed(0)} s (visibility ${await program.eval("return document.visibilityState")}):`);
  for (const [kind, calls] of byKind) {
    const times = calls.map((c) => c[1]);
    const gaps = times.slice(1).map((t, i) => t - times[i]).sort((a, b) => a - b);
    const median = gaps[Math.floor(gaps.length / 2)] ?? 0;
    const worst = gaps[gaps.length - 1] ?? 0;
    console.log(`  ${kind.padEnd(22)} ${String(times.length).padStart(5)} calls, ${(times.length / seconds).toFixed(2)}/s, median gap ${median} ms, longest gap ${worst} ms`);
  }
  phone("end");
} finally {
  await program.stop();
  await desktop.stop();
  profile.remove();
}
