import { IDBFactory, IDBKeyRange } from "fake-indexeddb";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  REBUILD_RETRY_MS,
  SnapshotStore,
  currentChain,
  dropChain,
  rebuildChain,
  setSnapshotError,
  snapshotError,
  type ChainHooks,
  type SnapshotRecord,
} from "./store";
import type { ScreenPicture } from "../types";
import { type MemoryEntry, PictureTaker, SnapshotMemory, SnapshotSaver } from "./snapshots";

beforeAll(() => {
  (globalThis as { IDBKeyRange?: unknown }).IDBKeyRange ??= IDBKeyRange;
});

const T0 = 1_765_600_000_000;
const jpeg = (n: number) => ({ jpeg: new Uint8Array([0xff, 0xd8, n & 0xff, n >> 8, 0xff, 0xd9]) });
const times = (entries: MemoryEntry[]) => entries.map((e) => e.t - T0);

describe("SnapshotMemory", () => {
  // One simulated second after another: a batch of two screens every 2 s, then the periodic
  // job's mark when the second is marked. Returns the batch times saved, in save order.
  function run(seconds: number, marks: number[], memory = new SnapshotMemory()): number[] {
    const saved: MemoryEntry[] = [];
    for (let s = 0; s <= seconds; s += 1) {
      const t = T0 + s * 1000;
      if (s % 2 === 0) for (const screen of [0, 1]) saved.push(...memory.add(t, screen, jpeg(s)));
      if (marks.includes(s)) saved.push(...memory.mark(t));
    }
    expect(new Set(saved).size).toBe(saved.length);
    return [...new Set(times(saved))];
  }

  it.each([
    // A warning that lasts 3 seconds is marked at its 3 seconds: 5 s before to 5 s after.
    { name: "a 3-second warning", marks: [20, 21, 22], saved: [16, 18, 20, 22, 24, 26] },
    // Marks on odd seconds reach back to the batch exactly 5 s before, and on to the one 5 s after.
    { name: "a 1-second warning on an odd second", marks: [21], saved: [16, 18, 20, 22, 24, 26] },
    { name: "two warnings far apart", marks: [10, 34], saved: [6, 8, 10, 12, 14, 30, 32, 34, 36, 38] },
    { name: "no warning", marks: [], saved: [] },
  ])("$name saves the batches from 5 s before to 5 s after", ({ marks, saved }) => {
    expect(run(40, marks).map((t) => t / 1000)).toEqual(saved);
  });

  it("saves both screens of each batch, each once", () => {
    const memory = new SnapshotMemory();
    memory.add(T0, 0, jpeg(0));
    memory.add(T0, 1, jpeg(1));
    expect(memory.mark(T0 + 1000).map((e) => [e.t - T0, e.screen])).toEqual([[0, 0], [0, 1]]);
    expect(memory.mark(T0 + 2000)).toEqual([]);
    expect(memory.kept.every((e) => e.saved)).toBe(true);
  });

  it.each([
    { name: "exactly at saveUntil", at: 5000, saved: true },
    { name: "1 ms after saveUntil", at: 5001, saved: false },
  ])("a picture taken $name", ({ at, saved }) => {
    const memory = new SnapshotMemory();
    memory.mark(T0);
    expect(memory.add(T0 + at, 0, jpeg(1)).length).toBe(saved ? 1 : 0);
  });

  it("reaches back exactly the margin, not 1 ms more", () => {
    const memory = new SnapshotMemory();
    memory.add(T0 - 5001, 0, jpeg(1));
    memory.add(T0 - 5000, 0, jpeg(2));
    expect(times(memory.mark(T0))).toEqual([-5000]);
  });

  it.each([
    // At 30 s the picture of 0 s is exactly 30 s old and stays; at 32 s it goes.
    { name: "before the settings: 30 s", keepMs: null, upTo: 30, oldest: 0 },
    { name: "before the settings: 30 s", keepMs: null, upTo: 32, oldest: 2 },
    { name: "after memorySeconds 10: 10 s", keepMs: 10_000, upTo: 32, oldest: 22 },
  ])("keeps $name (pictures up to $upTo s)", ({ keepMs, upTo, oldest }) => {
    const memory = new SnapshotMemory();
    if (keepMs !== null) memory.keepFor(keepMs);
    for (let s = 0; s <= upTo; s += 2) memory.add(T0 + s * 1000, 0, jpeg(s));
    const expected = Array.from({ length: (upTo - oldest) / 2 + 1 }, (_, i) => oldest + i * 2);
    expect(times(memory.kept).map((t) => t / 1000)).toEqual(expected);
  });

  it("forgets everything and every mark on clear", () => {
    const memory = new SnapshotMemory();
    memory.add(T0, 0, jpeg(0));
    memory.mark(T0);
    memory.clear();
    expect(memory.kept).toEqual([]);
    expect(memory.add(T0 + 1000, 0, jpeg(1))).toEqual([]);
  });
});

describe("PictureTaker", () => {
  const picture = (width: number): ScreenPicture => ({ width, height: 2, data: new Uint8Array(width * 8) });

  function taker(overrides: { running?: boolean; everyMs?: number | null; failScreen?: number } = {}) {
    const memory = new SnapshotMemory();
    const handed: MemoryEntry[][] = [];
    const encoded: number[] = [];
    const env = {
      zelkInRunning: () => overrides.running ?? true,
      everyMs: () => (overrides.everyMs === undefined ? 2000 : overrides.everyMs),
      encodeJpeg: async (p: ScreenPicture) => {
        encoded.push(p.width);
        return p.width === overrides.failScreen ? null : new Uint8Array([p.width]);
      },
      memory,
      saveSnapshots: (entries: MemoryEntry[]) => handed.push(entries),
    };
    return { take: new PictureTaker(env), memory, handed, encoded };
  }

  it("takes one batch per interval, all screens at the batch's time, in list order", async () => {
    const { take, memory } = taker({ everyMs: 3000 });
    for (const s of [0, 1, 2, 3, 4, 5, 6]) await take.takePictures([picture(10), picture(20)], T0 + s * 1000);
    expect(memory.kept.map((e) => [(e.t - T0) / 1000, e.screen, e.picture.jpeg[0]])).toEqual([
      [0, 0, 10], [0, 1, 20], [3, 0, 10], [3, 1, 20], [6, 0, 10], [6, 1, 20],
    ]);
  });

  it("waits 2 s while the interval is missing, and takes nothing without a running zelk in", async () => {
    const missing = taker({ everyMs: null });
    for (const s of [0, 1, 2]) await missing.take.takePictures([picture(10)], T0 + s * 1000);
    expect(times(missing.memory.kept)).toEqual([0, 2000]);

    const idle = taker({ running: false });
    await idle.take.takePictures([picture(10)], T0);
    expect(idle.encoded).toEqual([]);
    expect(idle.take.clock).toBe(0);
  });

  it("skips a due batch while the last one is still being encoded, then takes the next", async () => {
    const { memory, encoded } = taker();
    let answer: (jpeg: Uint8Array) => void = () => {};
    const stuck = new PictureTaker({
      zelkInRunning: () => true,
      everyMs: () => 2000,
      encodeJpeg: (p) => (encoded.push(p.width), new Promise((r) => (answer = r))),
      memory,
      saveSnapshots: () => {},
    });
    const first = stuck.takePictures([picture(10)], T0);
    await stuck.takePictures([picture(11)], T0 + 2000);
    expect(encoded).toEqual([10]);
    answer(new Uint8Array([10]));
    await first;
    void stuck.takePictures([picture(12)], T0 + 4000);
    expect(encoded).toEqual([10, 12]);
  });

  it("leaves out a screen that cannot be encoded, and hands the saved ones over", async () => {
    const { take, memory, handed } = taker({ failScreen: 20 });
    memory.mark(T0);
    await take.takePictures([picture(10), picture(20), picture(30)], T0);
    expect(memory.kept.map((e) => e.screen)).toEqual([0, 2]);
    expect(handed.map((list) => list.map((e) => e.screen))).toEqual([[0], [2]]);
  });
});

describe("SnapshotSaver", () => {
  let store: SnapshotStore;
  let held: string | null;
  let link: string | null;
  let offset: number;
  const hooks: ChainHooks = {
    isHeld: (id) => id === held,
    errorText: (e) => (e instanceof Error ? e.message : String(e)),
  };

  function saver(sink: Pick<SnapshotStore, "putSnapshot" | "recordsOf"> = store) {
    return new SnapshotSaver({
      heldZelkInId: () => held,
      linkId: () => link,
      serverOffset: () => offset,
      errorText: hooks.errorText,
      chainHooks: hooks,
      store: sink,
    });
  }
  const entry = (s: number, screen = 0): MemoryEntry => ({ t: T0 + s * 1000, screen, picture: jpeg(s), saved: true });
  const stored = async (zelkInId = "z") =>
    (await store.snapshotsOf(zelkInId)).map((r: SnapshotRecord) => [r.linkId, r.seq, r.t - T0, r.at! - T0, r.screen]);

  beforeEach(async () => {
    dropChain();
    setSnapshotError(null);
    store = new SnapshotStore(new IDBFactory());
    held = "z";
    link = "a";
    offset = 250;
    await rebuildChain("z", "a", hooks, store);
  });
  afterEach(() => dropChain());

  it("writes records numbered without gaps, in hand-over order, with the backend time of the write", async () => {
    const s = saver();
    s.saveSnapshots([entry(0, 0), entry(0, 1)]);
    await s.settled();
    offset = -40;
    s.saveSnapshots([entry(2)]);
    await s.settled();
    expect(await stored()).toEqual([
      ["a", 0, 0, 250, 0],
      ["a", 1, 0, 250, 1],
      ["a", 2, 2000, 1960, 0],
    ]);
    expect(currentChain()!.chain.count).toBe(3);
  });

  it("skips a picture whose write fails, shows why, and clears the text with the next save", async () => {
    let refuse = true;
    const flaky = {
      putSnapshot: (r: SnapshotRecord) => (refuse ? Promise.reject(new DOMException("Quota exceeded", "QuotaExceededError")) : store.putSnapshot(r)),
      recordsOf: (id: string, linkId: string) => store.recordsOf(id, linkId),
    };
    const s = saver(flaky);
    s.saveSnapshots([entry(0)]);
    await s.settled();
    expect(snapshotError()).toBe("Couldn’t keep a snapshot (is the laptop’s storage full?): Quota exceeded");
    expect(currentChain()!.chain.count).toBe(0);
    refuse = false;
    s.saveSnapshots([entry(2)]);
    await s.settled();
    expect(snapshotError()).toBeNull();
    expect((await stored()).map((r) => [r[1], r[2]])).toEqual([[0, 2000]]);
  });

  // A record numbered 0 written behind the chain's back (another copy of the page, say): the
  // chain's next number is refused.
  const behindItsBack = () => store.putSnapshot({ zelkInId: "z", linkId: "a", seq: 0, t: T0, at: T0, screen: 0, jpeg: new Uint8Array([1]) });
  const refusedText = "Couldn’t keep a snapshot (is the laptop’s storage full?): A snapshot numbered 0 is already stored.";

  it("after a refused number reads the store again at once and saves that picture and those marked meanwhile", async () => {
    await behindItsBack();
    const textsAtReRead: (string | null)[] = [];
    const s = saver({
      putSnapshot: (r) => store.putSnapshot(r),
      recordsOf: (id, linkId) => (textsAtReRead.push(snapshotError()), store.recordsOf(id, linkId)),
    });
    s.saveSnapshots([entry(2), entry(4)]);
    s.saveSnapshots([entry(6)]);
    await s.settled();
    expect(textsAtReRead).toEqual([refusedText]);
    expect((await stored()).map((r) => [r[1], r[2]])).toEqual([[0, 0], [1, 2000], [2, 4000], [3, 6000]]);
    expect(snapshotError()).toBeNull();
    const chain = currentChain()!;
    expect(chain).toMatchObject({ intact: true });
    await rebuildChain("z", "a", hooks, store);
    expect(currentChain()!.chain.fingerprint).toBe(chain.chain.fingerprint);
  });

  it("keeps the pictures while the store cannot be read again, and saves them with the next save once it can", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(T0);
    try {
      await behindItsBack();
      let readable = false;
      const s = saver({
        putSnapshot: (r) => store.putSnapshot(r),
        async *recordsOf(id, linkId) {
          if (!readable) throw new Error("busy");
          yield* store.recordsOf(id, linkId);
        },
      });
      s.saveSnapshots([entry(2), entry(4)]);
      await s.settled();
      expect(snapshotError()).toBe("Couldn’t read the stored snapshots: busy");
      expect(s.heldCount()).toBe(2);
      s.saveSnapshots([entry(6)]); // within the wait: kept too
      await s.settled();
      expect(s.heldCount()).toBe(3);
      readable = true;
      vi.setSystemTime(T0 + REBUILD_RETRY_MS);
      s.saveSnapshots([entry(8)]);
      await s.settled();
      expect(s.heldCount()).toBe(0);
      expect((await stored()).map((r) => [r[1], r[2]])).toEqual([[0, 0], [1, 2000], [2, 4000], [3, 6000], [4, 8000]]);
      expect(snapshotError()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("continues the numbering after a restart during the zelk in, and keeps other links' numbers apart", async () => {
    const first = saver();
    first.saveSnapshots([entry(0), entry(2)]);
    await first.settled();
    const before = currentChain()!.chain.fingerprint;

    // Another link of the same zelk in has its own records.
    link = "b";
    await rebuildChain("z", "b", hooks, store);
    const other = saver();
    other.saveSnapshots([entry(4)]);
    await other.settled();

    // The page restarts under link a: the chain is read back and new records follow on.
    link = "a";
    dropChain();
    await rebuildChain("z", "a", hooks, store);
    expect(currentChain()!.chain.fingerprint).toBe(before);
    const restarted = saver();
    restarted.saveSnapshots([entry(6)]);
    await restarted.settled();
    expect((await stored()).map((r) => [r[0], r[1], (r[2] as number) / 1000])).toEqual([
      ["a", 0, 0], ["a", 1, 2], ["a", 2, 6], ["b", 0, 4],
    ]);
  });

  it.each([
    { name: "while the chain is being re-read", setup: () => dropChain() },
    { name: "without a running zelk in", setup: () => (held = null) },
    { name: "without a link", setup: () => (link = null) },
    { name: "under another link than the chain's", setup: () => (link = "b") },
    { name: "for a chain of another zelk in", setup: () => (held = "y") },
  ])("drops pictures handed over $name, and does not save them later", async ({ setup }) => {
    setup();
    const s = saver();
    const e = entry(0);
    s.saveSnapshots([e]);
    held = "z";
    link = "a";
    if (!currentChain()) await rebuildChain("z", "a", hooks, store);
    s.saveSnapshots([]);
    await s.settled();
    expect(e.saved).toBe(true);
    expect(await stored()).toEqual([]);
  });
});
