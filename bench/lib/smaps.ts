// Where a process's resident memory goes, from /proc/<pid>/smaps_rollup and /proc/<pid>/smaps.
// RSS counts every shared library page in full in every process that maps it; PSS divides each
// shared page among the processes that map it, so the PSS of a program's processes adds up to
// what the program really costs the machine.
import { closeSync, openSync, readFileSync, readSync } from "node:fs";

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

// The pages behind a set of processes, read from /proc/<pid>/pagemap (needs root for the frame
// numbers). PSS and USS depend on what else runs on the machine: a library page shared with another
// program counts half in PSS and not at all in USS. Counting each physical page the program's
// processes map once, however many of them map it, gives the figure PSS would show with nothing
// else on the machine mapping the same pages: the program's own cost, whatever runs beside it.
export interface DistinctPages {
  distinct: number;   // KiB: each resident page mapped by any of the processes, once
  exclusive: number;  // KiB: of those, the pages no other process on the machine maps
  swapped: number;    // KiB: each swapped-out page, once
  byKind: Map<string, number>;  // KiB of distinct pages by kind of memory (kindOf), each page under the first mapping seen
}

const PAGE_KIB = 4;
const PRESENT = 0x80000000;  // bit 63 of an entry, in its high word
const SWAPPED = 0x40000000;  // bit 62
const PFN_HIGH = 0x007fffff; // bits 32..54: the frame number's high part

// Decodes pagemap entries (8 bytes each, little-endian) into the frame numbers of present pages and
// the swap entries of swapped ones; each occurrence counts, so a page mapped twice is seen twice.
export function decodePagemap(entries: Buffer, frames: Map<number, number>, swapEntries: Set<number>): void {
  for (let off = 0; off + 8 <= entries.length; off += 8) {
    const high = entries.readUInt32LE(off + 4);
    if (!(high & (PRESENT | SWAPPED))) continue;
    const key = (high & PFN_HIGH) * 0x1_0000_0000 + entries.readUInt32LE(off);
    if (high & PRESENT) frames.set(key, (frames.get(key) ?? 0) + 1);
    else swapEntries.add(key);
  }
}

// The address ranges of a process's mappings that hold resident or swapped pages, with their kind.
function residentRanges(pid: number): [number, number, string][] {
  const out: [number, number, string][] = [];
  let current: [number, number, string] | undefined;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) { current = [parseInt(head[1], 16), parseInt(head[2], 16), kindOf(head[3].trim())]; continue; }
    const field = /^(Rss|Swap):\s+(\d+) kB/.exec(line);
    if (field && current && Number(field[2]) > 0) { out.push(current); current = undefined; }
  }
  return out;
}

// Pages mapped more often machine-wide (/proc/kpagecount) than among the processes are shared with
// another program.
function countExclusive(frames: Map<number, number>): number {
  const sorted = [...frames.keys()].sort((a, b) => a - b);
  const fd = openSync("/proc/kpagecount", "r");
  const chunk = Buffer.alloc(8 * 512);
  let first = -1, got = 0, exclusive = 0;
  try {
    for (const pfn of sorted) {
      if (first < 0 || pfn >= first + got / 8) {
        first = pfn;
        got = readSync(fd, chunk, 0, chunk.length, pfn * 8);
        if (got < 8) continue;
      }
      const count = Number(chunk.readBigUInt64LE((pfn - first) * 8));
      if (count <= frames.get(pfn)!) exclusive++;
    }
  } finally { closeSync(fd); }
  return exclusive;
}

export function distinctPages(pids: number[]): DistinctPages {
  const frames = new Map<number, number>();
  const swapEntries = new Set<number>();
  const byKind = new Map<string, number>();
  const chunk = Buffer.alloc(8 * 65536);  // 256 MiB of address space a read
  for (const pid of pids) {
    let fd: number;
    try { fd = openSync(`/proc/${pid}/pagemap`, "r"); } catch { continue; }  // ended
    try {
      for (const [start, end, kind] of residentRanges(pid)) {
        const known = frames.size;
        // Some mappings reserve tens of GiB with a few pages in use: read their entries in chunks.
        for (let page = start / 4096; page < end / 4096; page += chunk.length / 8) {
          const want = Math.min(chunk.length, (end / 4096 - page) * 8);
          const got = readSync(fd, chunk, 0, want, page * 8);
          decodePagemap(chunk.subarray(0, got), frames, swapEntries);
        }
        byKind.set(kind, (byKind.get(kind) ?? 0) + (frames.size - known) * PAGE_KIB);
      }
    } catch { /* ended while being read: what was read counts */ } finally { closeSync(fd); }
  }
  if (frames.has(0)) throw new Error("pagemap gave no frame numbers: reading them needs root");
  return { distinct: frames.size * PAGE_KIB, exclusive: countExclusive(frames) * PAGE_KIB, swapped: swapEntries.size * PAGE_KIB, byKind };
}
