// Dispute bundle of a long zelk in: 900 stored pictures of about 33 KB (about 30 MB), digested
// into the chain and written out, once with a minute's pictures included (a usual dispute) and
// once with every picture included (the worst case). Goal: under 2 s, and no more than the
// included pictures' bytes held twice beyond the stored records themselves.
// Runs under node (time and memory) and in the browser engines (time; they do not tell memory).
import { buildBundle } from "../../page/src/checks/evidence/bundle";
import type { SnapshotRecord } from "../../page/src/checks/evidence/store";

const COUNT = 900;
const SIZE = 33_000;
const T0 = 1_765_600_000_000;

function records(): SnapshotRecord[] {
  let seed = 99;
  return Array.from({ length: COUNT }, (_, seq) => {
    const jpeg = new Uint8Array(SIZE);
    for (let i = 0; i < SIZE; i += 1) jpeg[i] = (seed = (seed * 1103515245 + 12345) & 0x7fffffff) >> 16;
    return { zelkInId: "z", linkId: "a", seq, t: T0 + seq * 2000, at: T0 + seq * 2000 + 40, screen: 0, jpeg };
  });
}

// The process's resident memory, and a way to collect garbage first (node only).
export interface Memory {
  read(): number | null;
  collect?(): void;
}

async function one(label: string, list: SnapshotRecord[], leftOut: Set<number>, memory: Memory): Promise<string> {
  const included = list.filter((r) => !leftOut.has(r.seq)).length * SIZE;
  const times: number[] = [];
  let bytes = 0;
  let before: number | null = null;
  let peak = 0;
  for (let run = 0; run < 3; run += 1) {
    // Each run starts from collected garbage, and memory counts from there to its highest point.
    memory.collect?.();
    const start = memory.read();
    let high = start ?? 0;
    const sampler = start === null ? null : setInterval(() => (high = Math.max(high, memory.read() ?? 0)), 2);
    const t0 = performance.now();
    const bundle = await buildBundle("z", "a", list, null, leftOut);
    bytes = bundle.size;
    times.push(performance.now() - t0);
    if (sampler) clearInterval(sampler);
    if (start !== null) {
      high = Math.max(high, memory.read() ?? 0);
      if (before === null || high - start > peak - before) [before, peak] = [start, high];
    }
  }
  const mb = (n: number) => (n / 1_048_576).toFixed(1);
  const memoryText = before === null || !memory.collect ? "" : `; memory above the stored records at its peak: ${mb(peak - before)} MB (included pictures: ${mb(included)} MB)`;
  times.sort((a, b) => a - b);
  return `${label}: ${mb(bytes)} MB bundle, median ${times[1].toFixed(0)} ms of 3 (goal: under 2000 ms)${memoryText}`;
}

export async function benchBundles(memory: Memory): Promise<string[]> {
  const list = records();
  const minute = new Set(list.filter((r) => r.seq < 400 || r.seq >= 430).map((r) => r.seq));
  // Two parts of it on their own: digesting every picture, and joining every picture into a Blob.
  let t0 = performance.now();
  for (let i = 0; i < list.length; i += 16) {
    await Promise.all(list.slice(i, i + 16).map((r) => crypto.subtle.digest("SHA-256", r.jpeg as Uint8Array<ArrayBuffer>)));
  }
  const digestMs = performance.now() - t0;
  t0 = performance.now();
  const joined = new Blob(list.map((r) => r.jpeg as Uint8Array<ArrayBuffer>));
  const joinMs = performance.now() - t0;
  return [
    `buildBundle of ${COUNT} pictures of ${SIZE} bytes (digesting them all: ${digestMs.toFixed(0)} ms; ` +
      `joining them all into one ${(joined.size / 1_048_576).toFixed(1)} MB Blob: ${joinMs.toFixed(0)} ms):`,
    await one("  a minute included (30 pictures)", list, minute, memory),
    await one("  every picture included", list, new Set(), memory),
  ];
}
