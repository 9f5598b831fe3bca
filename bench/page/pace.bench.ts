// The real program, hidden, linked and in a zelk in, over several minutes: how often it reads the
// computer and the screens and how often it reports. Every host command and backend call goes
// through the page's fetch, which this wraps once to note the time of each.
// Needs the local backend (SUPABASE_URL etc. from `zelkin-backend env`) and the phone simulator.
import { spawnSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { binDir, newProfile, startDesktop, startProgram, waitFor } from "../../tests/harness/desktop";

const minutes = Number(process.env.PACE_MINUTES ?? 10);
const session = join(newProfile().home, "phone.json");
const phone = (...args: string[]) => {
  const r = spawnSync(join(binDir, "zelkin-phone"), args, { encoding: "utf8", env: { ...process.env, ZELKIN_PHONE_SESSION: session } });
  if (r.status !== 0) throw new Error(r.stderr || r.stdout);
  return JSON.parse(r.stdout);
};

// CPU seconds (user + system) of a process and of the web process among its descendants.
function cpuSeconds(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}
function webProcess(host: number): number | undefined {
  for (const d of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (name.startsWith("WebKitWebProces") && parent === host) return Number(d);
    } catch { /* gone */ }
  }
  return undefined;
}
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
  const code = await waitFor("a code", async () =>
    (await program.eval<string>(`return document.getElementById("code")?.textContent ?? ""`)).replace(" ", ""), 60_000);
  phone("claim", code, "--user", `pace${process.pid}`);
  console.log("CPU time per minute of a hidden program:");
  await new Promise((r) => setTimeout(r, 10_000));
  await cpuPerMinute("linked, no zelk in", program.process.pid!, 60);
  phone("start", String(minutes + 5));
  await new Promise((r) => setTimeout(r, 10_000));
  await program.eval(`
    const original = window.fetch;
    window.__paceLog = [];
    window.fetch = function (input, init) {
      const url = String(input instanceof Request ? input.url : input);
      const kind = url.startsWith("ipc:") ? url.split("/").pop() : url.includes("/rpc/") ? url.split("/rpc/")[1].split("?")[0] : "other";
      window.__paceLog.push([kind, Date.now()]);
      return original.apply(this, arguments);
    };
    return document.visibilityState;`);
  const started = Date.now();
  await cpuPerMinute("zelk in running, nothing found", program.process.pid!, minutes * 60);
  const log = await program.eval<[string, number][]>(`return window.__paceLog`);
  const seconds = (Date.now() - started) / 1000;
  const byKind = new Map<string, number[]>();
  for (const [kind, t] of log) byKind.set(kind, [...(byKind.get(kind) ?? []), t]);
  console.log(`hidden window, linked, zelk in running, over ${seconds.toFixed(0)} s (visibility ${await program.eval("return document.visibilityState")}):`);
  for (const [kind, times] of [...byKind].sort()) {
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
