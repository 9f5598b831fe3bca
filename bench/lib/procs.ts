// Per-process figures read from /proc for the benchmarks that run the real program.
import { readFileSync, readdirSync } from "node:fs";

function stat(pid: number): { name: string; fields: string[] } {
  const text = readFileSync(`/proc/${pid}/stat`, "utf8");
  const close = text.lastIndexOf(")");
  return { name: text.slice(text.indexOf("(") + 1, close), fields: text.slice(close + 2).split(" ") };
}

// CPU seconds (user + system) a process has used so far.
export function cpuSeconds(pid: number): number {
  const { fields } = stat(pid);
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

export function rssKiB(pid: number): number {
  const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : 0;
}

// Every process below pid (the web view's web and network processes below the host).
export function descendants(pid: number): { pid: number; name: string }[] {
  const parent = new Map<number, number>();
  const names = new Map<number, string>();
  for (const p of readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number)) {
    try {
      const { name, fields } = stat(p);
      names.set(p, name);
      parent.set(p, Number(fields[1]));
    } catch { /* gone */ }
  }
  const out: { pid: number; name: string }[] = [];
  const walk = (p: number) => {
    for (const [child, par] of parent) if (par === p) { out.push({ pid: child, name: names.get(child)! }); walk(child); }
  };
  walk(pid);
  return out;
}

export function webProcess(host: number): number | undefined {
  return descendants(host).find((p) => p.name.startsWith("WebKitWebProces"))?.pid;
}
