// Where a process's resident memory goes, from /proc/<pid>/smaps_rollup and /proc/<pid>/smaps.
// RSS counts every shared library page in full in every process that maps it; PSS divides each
// shared page among the processes that map it, so the PSS of a program's processes adds up to
// what the program really costs the machine.
import { readFileSync } from "node:fs";

export interface Rollup {
  rss: number;
  pss: number;
  uss: number;  // private pages only: what ending the process would give back for sure
  pssAnon: number;
  pssFile: number;
  pssShmem: number;
  anonymous: number;
  swap: number;
}

// All figures in KiB.
export function rollup(pid: number): Rollup {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const field = (name: string) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? 0);
  return {
    rss: field("Rss"), pss: field("Pss"), uss: field("Private_Clean") + field("Private_Dirty"), pssAnon: field("Pss_Anon"), pssFile: field("Pss_File"),
    pssShmem: field("Pss_Shmem"), anonymous: field("Anonymous"), swap: field("Swap"),
  };
}

export interface Mapping {
  name: string;
  kind: string;
  rss: number;
  pss: number;
  anonymous: number;
}

// The kind of memory a mapping holds, judged by its name.
export function kindOf(name: string): string {
  if (name === "[heap]") return "malloc heap ([heap])";
  if (name === "" || name.startsWith("[anon")) return "anonymous (malloc arenas, JS heap, thread stacks)";
  if (name.startsWith("[stack")) return "main thread stack";
  if (name.startsWith("/dev/dri") || /\/(dri|libgallium|libLLVM|swrast|libGLX_mesa|libEGL_mesa)/.test(name)) return "GPU / Mesa (llvmpipe)";
  if (name.startsWith("/memfd:") || name.startsWith("/dev/shm") || name.includes("(deleted)")) return "shared memory (memfd, /dev/shm)";
  if (/\/fonts?\//.test(name) || /\.(ttf|otf|pfb|woff2?)$/.test(name)) return "font files";
  if (/\/icons\//.test(name) || name.endsWith(".cache") && name.includes("icon")) return "icon themes";
  if (/libicudata/.test(name)) return "ICU data";
  if (/libjavascriptcoregtk|libwebkit2gtk|libwebkitgtk/.test(name)) return "WebKit and JavaScriptCore code";
  if (/\.so(\.|$)/.test(name)) return "other libraries";
  if (name.startsWith("/usr/lib/locale") || name.includes("locale-archive")) return "locale data";
  if (name.startsWith("[")) return "kernel ([vdso], [vvar])";
  return "other files";
}

export function mappings(pid: number): Mapping[] {
  const lines = readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n");
  const out: Mapping[] = [];
  let current: Mapping | undefined;
  for (const line of lines) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      const name = head[1].trim();
      current = { name, kind: kindOf(name), rss: 0, pss: 0, anonymous: 0 };
      out.push(current);
      continue;
    }
    const field = /^(Rss|Pss|Anonymous):\s+(\d+) kB/.exec(line);
    if (!field || !current) continue;
    if (field[1] === "Rss") current.rss = Number(field[2]);
    else if (field[1] === "Pss") current.pss = Number(field[2]);
    else current.anonymous = Number(field[2]);
  }
  return out;
}

// Figures per kind, and per file for the biggest named ones, largest first.
export function breakdown(pid: number): { byKind: Mapping[]; byFile: Mapping[] } {
  const kinds = new Map<string, Mapping>();
  const files = new Map<string, Mapping>();
  for (const m of mappings(pid)) {
    for (const [map, key, name] of [[kinds, m.kind, m.kind], [files, m.name || "[anonymous]", m.name || "[anonymous]"]] as const) {
      const sum = map.get(key) ?? { name, kind: m.kind, rss: 0, pss: 0, anonymous: 0 };
      sum.rss += m.rss;
      sum.pss += m.pss;
      sum.anonymous += m.anonymous;
      map.set(key, sum);
    }
  }
  const bySize = (a: Mapping, b: Mapping) => b.rss - a.rss;
  return { byKind: [...kinds.values()].sort(bySize), byFile: [...files.values()].sort(bySize) };
}

// Least-squares slope of ys over xs (per unit of x); 0 with fewer than two points.
export function slope(xs: number[], ys: number[]): number {
  const n = Math.min(xs.length, ys.length);
  if (n < 2) return 0;
  const mx = xs.slice(0, n).reduce((a, b) => a + b, 0) / n;
  const my = ys.slice(0, n).reduce((a, b) => a + b, 0) / n;
  let num = 0, den = 0;
  for (let i = 0; i < n; i++) { num += (xs[i] - mx) * (ys[i] - my); den += (xs[i] - mx) ** 2; }
  return den ? num / den : 0;
}
