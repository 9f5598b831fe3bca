import { createHash } from "node:crypto";
import { IDBFactory, IDBKeyRange, IDBObjectStore } from "fake-indexeddb";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  DB_NAME,
  RETENTION_MS,
  REBUILD_RETRY_MS,
  SnapshotNumberTaken,
  SnapshotStore,
  appendSnapshot,
  chainForSaving,
  currentChain,
  dropChain,
  nextSeq,
  rebuildChain,
  setSnapshotError,
  snapshotError,
  type ChainHooks,
  type SnapshotRecord,
  WALK_PAGE,
  jpegBytes,
} from "./store";

beforeAll(() => {
  // The store builds its key ranges from the global, as it would in the web view.
  (globalThis as { IDBKeyRange?: unknown }).IDBKeyRange ??= IDBKeyRange;
});

const NOW = 1_765_600_000_000;

const bytes = (...values: number[]) => new Uint8Array(values);
const jpegBlob = (...values: number[]) => new Blob([bytes(...values)], { type: "image/jpeg" });
const pictureOf = async (r: SnapshotRecord) => new Uint8Array(await jpegBytes(r.jpeg));

function record(zelkInId: string, linkId: string, seq: number, extra: Partial<SnapshotRecord> = {}): SnapshotRecord {
  return { zelkInId, linkId, seq, t: NOW - 1000 + seq, at: NOW + 500 + seq, screen: 0, jpeg: bytes(seq, 1, 2), ...extra };
}

const keyOf = (r: SnapshotRecord) => [r.zelkInId, r.linkId, r.seq];

const getAllOriginal = IDBObjectStore.prototype.getAll;

// A source of records walked one at a time, as the store's own walk hands them over.
async function* walk(records: readonly SnapshotRecord[] | (() => Promise<readonly SnapshotRecord[]>)) {
  for (const r of typeof records === "function" ? await records() : records) yield r;
}

// Counts opens so connection reuse can be seen.
function countingFactory() {
  const real = new IDBFactory();
  const counter = { opens: 0 };
  const factory = {
    open: (name: string, version?: number) => {
      counter.opens += 1;
      return real.open(name, version);
    },
  } as unknown as IDBFactory;
  return { real, factory, counter };
}

// An open request that fails once with the given error (or none).
function failingOpen(error: unknown): IDBOpenDBRequest {
  const request = { error, result: undefined } as unknown as IDBOpenDBRequest;
  queueMicrotask(() => request.onerror?.(new Event("error")));
  return request;
}

describe("SnapshotStore", () => {
  let store: SnapshotStore;
  let env: ReturnType<typeof countingFactory>;

  beforeEach(() => {
    env = countingFactory();
    store = new SnapshotStore(env.factory);
  });

  it("creates the database, its compound key and both indexes", async () => {
    await store.storageSummary();
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const request = env.real.open(DB_NAME);
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    expect(db.version).toBe(1);
    const snapshots = db.transaction("snapshots").objectStore("snapshots");
    expect(snapshots.keyPath).toEqual(["zelkInId", "linkId", "seq"]);
    const indexes = ["byTime", "byZelkIn"].map((name) => {
      const index = snapshots.index(name);
      return [name, index.keyPath, index.unique];
    });
    expect(indexes).toEqual([
      ["byTime", "t", false],
      ["byZelkIn", "zelkInId", false],
    ]);
    db.close();
  });

  it("opens once and reuses the connection", async () => {
    await store.putSnapshot(record("z", "a", 0));
    await store.snapshotsOf("z");
    await store.purgeOld(NOW);
    await store.storageSummary();
    expect(env.counter.opens).toBe(1);
  });

  it("returns a zelk in's records by link (character codes), then by seq", async () => {
    const written = [
      record("z", "b", 1),
      record("z", "a", 2),
      record("other", "a", 0),
      record("z", "B", 0),
      record("z", "a", 0),
      record("z", "b", 0),
      record("z", "a", 10),
      record("z", "a", 1),
    ];
    for (const r of written) await store.putSnapshot(r);
    const got = await store.snapshotsOf("z");
    expect(got.map((r) => `${r.linkId}${r.seq}`)).toEqual(["B0", "a0", "a1", "a2", "a10", "b0", "b1"]);
    expect(await store.snapshotsOf("nobody")).toEqual([]);
  });

  it("keeps every field, a Blob picture and the absence of a backend time", async () => {
    const timed = record("z", "a", 0, { screen: 2, jpeg: jpegBlob(255, 216, 255) });
    const untimed: SnapshotRecord = { zelkInId: "z", linkId: "a", seq: 1, t: NOW, screen: 0, jpeg: bytes(9) };
    await store.putSnapshot(timed);
    await store.putSnapshot(untimed);
    const [first, second] = await store.snapshotsOf("z");
    expect({ ...first, jpeg: undefined }).toEqual({ ...timed, jpeg: undefined });
    expect(first.jpeg).toBeInstanceOf(Blob);
    expect((first.jpeg as Blob).type).toBe("image/jpeg");
    expect(new Uint8Array(await (first.jpeg as Blob).arrayBuffer())).toEqual(bytes(255, 216, 255));
    expect("at" in second).toBe(false);
  });

  it("stores a picture handed over as bytes as a Blob typed image/jpeg", async () => {
    await store.putSnapshot(record("z", "a", 0, { jpeg: bytes(7, 8) }));
    const [kept] = await store.snapshotsOf("z");
    expect(kept.jpeg).toBeInstanceOf(Blob);
    expect((kept.jpeg as Blob).type).toBe("image/jpeg");
    expect(await pictureOf(kept)).toEqual(bytes(7, 8));
  });

  it("walks one zelk in and link in seq order, a few records at a time, old and new record forms alike", async () => {
    const count = 3 * WALK_PAGE + 1;
    for (let seq = count - 1; seq >= 0; seq -= 1) await store.putSnapshot(record("z", "a", seq));
    for (const other of [record("z", "b", 0), record("z", "A", 5), record("y", "a", 1)]) await store.putSnapshot(other);
    // Two records as older pages wrote them: the picture as plain bytes or as a buffer, put behind
    // the store's back.
    const db = await new Promise<IDBDatabase>((resolve) => {
      const open = env.real.open(DB_NAME);
      open.onsuccess = () => resolve(open.result);
    });
    await new Promise<void>((resolve, reject) => {
      const tx = db.transaction("snapshots", "readwrite");
      tx.objectStore("snapshots").put(record("z", "a", count, { jpeg: bytes(count, 9) }));
      tx.objectStore("snapshots").put(record("z", "a", count + 1, { jpeg: bytes(count + 1, 9).buffer }));
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
    });
    db.close();

    const asked: (number | undefined)[] = [];
    const getAll = vi.spyOn(IDBObjectStore.prototype, "getAll").mockImplementation(function (this: IDBObjectStore, query, limit) {
      asked.push(limit);
      return getAllOriginal.call(this, query, limit);
    });
    const seen: [number, number[]][] = [];
    try {
      for await (const r of store.recordsOf("z", "a")) {
        expect([r.zelkInId, r.linkId]).toEqual(["z", "a"]);
        seen.push([r.seq, [...(await pictureOf(r))]]);
      }
    } finally {
      getAll.mockRestore();
    }
    expect(seen.map(([seq]) => seq)).toEqual(Array.from({ length: count + 2 }, (_, i) => i));
    expect(seen.at(-2)![1]).toEqual([count, 9]);
    expect(seen.at(-1)![1]).toEqual([count + 1, 9]);
    expect(asked.length).toBeGreaterThan(1);
    expect(asked.every((limit) => limit !== undefined && limit <= WALK_PAGE)).toBe(true);
    for await (const r of store.recordsOf("nobody", "a")) expect.unreachable(`found ${r.zelkInId}`);
  });

  it("never replaces a stored record", async () => {
    await store.putSnapshot(record("z", "a", 0, { jpeg: bytes(1) }));
    await expect(store.putSnapshot(record("z", "a", 0, { jpeg: bytes(2) }))).rejects.toMatchObject({
      name: "ConstraintError",
    });
    const [kept] = await store.snapshotsOf("z");
    expect(await pictureOf(kept)).toEqual(bytes(1));
  });

  it("rejects a record without a usable key with the storage's own error", async () => {
    const broken = { ...record("z", "a", 0), seq: undefined } as unknown as SnapshotRecord;
    await expect(store.putSnapshot(broken)).rejects.toMatchObject({ name: "DataError" });
    // and the connection is still good
    await store.putSnapshot(record("z", "a", 0));
    expect((await store.storageSummary()).count).toBe(1);
  });

  it("deletes only records taken strictly more than 2 days ago", async () => {
    const ages = [RETENTION_MS + 1000, RETENTION_MS + 1, RETENTION_MS, RETENTION_MS - 1000, 0];
    for (const [seq, age] of ages.entries()) await store.putSnapshot(record("z", "a", seq, { t: NOW - age }));
    expect(await store.purgeOld(NOW)).toBe(2);
    const left = await store.snapshotsOf("z");
    expect(left.map((r) => NOW - r.t)).toEqual([RETENTION_MS, RETENTION_MS - 1000, 0]);
    expect(await store.purgeOld(NOW)).toBe(0);
  });

  it("sums the count and picture bytes", async () => {
    expect(await store.storageSummary()).toEqual({ count: 0, bytes: 0 });
    await store.putSnapshot(record("z", "a", 0, { jpeg: bytes(1, 2, 3) }));
    await store.putSnapshot(record("y", "b", 0, { jpeg: jpegBlob(1, 2, 3, 4, 5) }));
    await store.putSnapshot(record("y", "b", 1, { jpeg: new Uint8Array(1000).buffer }));
    expect(await store.storageSummary()).toEqual({ count: 3, bytes: 1008 });
  });
});

describe("SnapshotStore open failures", () => {
  it.each([
    ["without an error of its own", null, "Could not open the snapshot storage."],
    ["with the storage's error", new DOMException("The disk is gone", "UnknownError"), "The disk is gone"],
  ])("forgets a failed open %s and opens again at the next operation", async (_, error, text) => {
    const real = new IDBFactory();
    let opens = 0;
    const factory = {
      open: (name: string, version?: number) => {
        opens += 1;
        return opens === 1 ? failingOpen(error) : real.open(name, version);
      },
    } as unknown as IDBFactory;
    const store = new SnapshotStore(factory);
    await expect(store.storageSummary()).rejects.toThrow(text);
    expect(await store.storageSummary()).toEqual({ count: 0, bytes: 0 });
    await store.storageSummary();
    expect(opens).toBe(2);
  });

  it("turns an open that throws into a rejection", async () => {
    const factory = {
      open: () => {
        throw new DOMException("Access to storage is not allowed", "SecurityError");
      },
    } as unknown as IDBFactory;
    await expect(new SnapshotStore(factory).purgeOld(NOW)).rejects.toThrow("Access to storage is not allowed");
  });
});

describe("SnapshotStore transaction failures", () => {
  // A database whose one transaction ends the way a test says.
  function endingWith(end: "error" | "abort", error: DOMException | null) {
    const tx = { error: null as DOMException | null } as unknown as IDBTransaction & Record<string, unknown>;
    const request = { error: end === "error" ? error : null };
    (tx as { objectStore: unknown }).objectStore = () => ({
      add: () => {
        queueMicrotask(() => {
          if (end === "error") {
            tx.onerror?.({ target: request } as unknown as Event);
            (tx as { error: unknown }).error = error;
          } else {
            (tx as { error: unknown }).error = error;
          }
          tx.onabort?.(new Event("abort"));
        });
        return request;
      },
    });
    const db = { transaction: () => tx, close() {} } as unknown as IDBDatabase;
    const factory = {
      open: () => {
        const open = { result: db, error: null } as unknown as IDBOpenDBRequest;
        queueMicrotask(() => open.onsuccess?.(new Event("success")));
        return open;
      },
    } as unknown as IDBFactory;
    return new SnapshotStore(factory);
  }

  it.each([
    ["failed, no error", "error", null, "Snapshot storage error."],
    ["failed with its error", "error", new DOMException("Write refused", "UnknownError"), "Write refused"],
    ["aborted, no error", "abort", null, "Snapshot storage was full or blocked."],
    ["aborted, disk full", "abort", new DOMException("Quota exceeded", "QuotaExceededError"), "Quota exceeded"],
  ] as const)("a transaction that %s rejects with the right text", async (_, end, error, text) => {
    await expect(endingWith(end, error).putSnapshot(record("z", "a", 0))).rejects.toThrow(text);
  });
});

describe("currentChain and rebuildChain", () => {
  let held: string | null;
  const hooks: ChainHooks = {
    isHeld: (id) => id === held,
    errorText: (e) => (e instanceof Error ? e.message : String(e)),
  };
  let store: SnapshotStore;

  beforeEach(() => {
    dropChain();
    setSnapshotError(null);
    held = "z";
    store = new SnapshotStore(new IDBFactory());
  });
  afterEach(() => dropChain());

  const digestOf = (data: Uint8Array) => createHash("sha256").update(data).digest();
  function refFingerprint(records: SnapshotRecord[]): string {
    let h = Buffer.alloc(32);
    for (const r of records) {
      const parts = [h, digestOf(r.jpeg as Uint8Array)];
      if (r.at !== undefined) {
        const t = Buffer.alloc(8);
        t.writeBigUInt64BE(BigInt(r.at));
        parts.push(t);
      }
      h = createHash("sha256").update(Buffer.concat(parts)).digest();
    }
    return h.toString("hex");
  }

  it("is none until a rebuild installs it", async () => {
    expect(currentChain()).toBeNull();
    expect(await chainForSaving(currentChain(), hooks, store)).toBeNull();
  });

  it("rebuilds the chain of one zelk in and link from records of two links", async () => {
    const mine = [record("z", "a", 0), record("z", "a", 1, { at: undefined, jpeg: bytes(7, 7) })];
    delete mine[1].at;
    const others = [record("z", "b", 0), record("z", "b", 1), record("y", "a", 0)];
    for (const r of [...others, mine[1], mine[0]]) await store.putSnapshot(r);

    await rebuildChain("z", "a", hooks, store);
    const state = currentChain();
    expect(state).toMatchObject({ zelkInId: "z", linkId: "a", intact: true });
    expect(state!.chain.count).toBe(2);
    expect(state!.chain.fingerprint).toBe(refFingerprint(mine));
    expect(nextSeq(state!)).toBe(2);
    expect(snapshotError()).toBeNull();
    expect(await chainForSaving(state, hooks, store)).toBe(state);

    await rebuildChain("z", "b", hooks, store);
    expect(currentChain()!.chain.fingerprint).toBe(refFingerprint(others.slice(0, 2)));
  });

  it("gives an empty chain with no fingerprint when nothing is stored", async () => {
    await rebuildChain("z", "a", hooks, store);
    expect(currentChain()!.chain.count).toBe(0);
    expect(currentChain()!.chain.fingerprint).toBeNull();
    expect(nextSeq(currentChain()!)).toBe(0);
  });

  it("numbers on after the highest stored record when earlier ones are gone", async () => {
    for (const seq of [3, 4]) await store.putSnapshot(record("z", "a", seq));
    await rebuildChain("z", "a", hooks, store);
    expect(currentChain()!.chain.count).toBe(2);
    expect(nextSeq(currentChain()!)).toBe(5);
  });

  it("drops the work when the zelk in is no longer held", async () => {
    await store.putSnapshot(record("z", "a", 0));
    const rebuilding = rebuildChain("z", "a", hooks, store);
    held = "other";
    await rebuilding;
    expect(currentChain()).toBeNull();
  });

  it("lets a newer rebuild win over an older one that finishes later", async () => {
    let release!: () => void;
    const slow = {
      recordsOf: (id: string, linkId: string) =>
        walk(async () => {
          await new Promise<void>((resolve) => (release = resolve));
          return store.snapshotsOf(id).then((all) => all.filter((r) => r.linkId === linkId));
        }),
    };
    await store.putSnapshot(record("z", "a", 0));
    const older = rebuildChain("z", "a", hooks, slow);
    await rebuildChain("z", "a", hooks, store);
    const newer = currentChain();
    release();
    await older;
    expect(currentChain()).toBe(newer);
  });

  it.each([
    ["a newer rebuild of the same zelk in", async () => void (await rebuildChain("z", "a", hooks, store))],
    ["the start of another zelk in", async () => {
      held = "w";
      await rebuildChain("w", "a", hooks, store);
    }],
  ])("shows nothing of a rebuild that fails after %s overtook it", async (_, overtake) => {
    let release!: () => void;
    const failing = {
      recordsOf: () =>
        walk(async () => {
          await new Promise<void>((resolve) => (release = resolve));
          throw new Error("busy");
        }),
    };
    const older = rebuildChain("z", "a", hooks, failing);
    await overtake();
    release();
    await older;
    expect(snapshotError()).toBeNull();
    expect(currentChain()).toMatchObject({ intact: true });
  });

  it("after a rebuild that fails part-way, reports what was read but saves nothing until a re-read succeeds", async () => {
    const good = record("z", "a", 0);
    const unreadable = {
      ...record("z", "a", 1),
      jpeg: Object.assign(new Blob([]), { arrayBuffer: () => Promise.reject(new Error("The picture file is missing")) }),
    };
    let records: SnapshotRecord[] = [good, unreadable];
    const source = { recordsOf: () => walk(records) };
    let clock = NOW;
    const now = () => clock;

    await rebuildChain("z", "a", hooks, source, now);
    const broken = currentChain()!;
    expect(broken).toMatchObject({ zelkInId: "z", linkId: "a", intact: false });
    expect(broken.chain.count).toBe(1);
    expect(broken.chain.fingerprint).toBe(refFingerprint([good]));
    expect(snapshotError()).toBe("Couldn’t read the stored snapshots: The picture file is missing");

    // Not re-read again at once, and no chain to write into.
    clock += REBUILD_RETRY_MS - 1;
    expect(await chainForSaving(broken, hooks, source, now)).toBeNull();

    // A re-read that fails again keeps the same chain for the reports.
    clock += 1;
    expect(await chainForSaving(broken, hooks, source, now)).toBeNull();
    expect(currentChain()).toBe(broken);

    records = [good, record("z", "a", 1)];
    expect(await chainForSaving(broken, hooks, source, now)).toBeNull(); // waits its turn again
    clock += REBUILD_RETRY_MS;
    const repaired = await chainForSaving(broken, hooks, source, now);
    expect(repaired).toMatchObject({ zelkInId: "z", linkId: "a", intact: true });
    expect(repaired!.chain.fingerprint).toBe(refFingerprint(records));
    expect(nextSeq(repaired!)).toBe(2);
    expect(currentChain()).toBe(repaired);
    // A task still holding the broken chain no longer re-reads or writes.
    clock += REBUILD_RETRY_MS;
    expect(await chainForSaving(broken, hooks, source, now)).toBeNull();
    expect(currentChain()).toBe(repaired);
  });

  it("clears an earlier read failure once a rebuild or a re-read succeeds, but not a save failure", async () => {
    await store.putSnapshot(record("z", "a", 0));
    let fail = true;
    const source = {
      recordsOf: (id: string, linkId: string) => (fail ? walk(() => Promise.reject(new Error("busy"))) : store.recordsOf(id, linkId)),
    };
    let clock = NOW;
    await rebuildChain("z", "a", hooks, source, () => clock);
    expect(snapshotError()).toBe("Couldn’t read the stored snapshots: busy");
    fail = false;
    await rebuildChain("z", "a", hooks, source, () => clock);
    expect(snapshotError()).toBeNull();

    fail = true;
    await rebuildChain("z", "a", hooks, source, () => clock);
    fail = false;
    clock += REBUILD_RETRY_MS;
    expect(await chainForSaving(currentChain(), hooks, source, () => clock)).toMatchObject({ intact: true });
    expect(snapshotError()).toBeNull();

    setSnapshotError("Couldn’t keep a snapshot (is the laptop’s storage full?): disk full");
    await rebuildChain("z", "a", hooks, source, () => clock);
    expect(snapshotError()).toBe("Couldn’t keep a snapshot (is the laptop’s storage full?): disk full");
  });

  it("installs an empty chain that takes no saves when the store cannot be read at all", async () => {
    const source = { recordsOf: () => walk(() => Promise.reject(new DOMException("Snapshot storage error.", "UnknownError"))) };
    await rebuildChain("z", "a", hooks, source);
    expect(currentChain()).toMatchObject({ intact: false });
    expect(currentChain()!.chain.fingerprint).toBeNull();
    expect(snapshotError()).toBe("Couldn’t read the stored snapshots: Snapshot storage error.");
    expect(await chainForSaving(currentChain(), hooks, source)).toBeNull();
  });

  it("does not let a re-read replace the chain of a zelk in that started meanwhile", async () => {
    let fail = true;
    let release!: () => void;
    const source = {
      recordsOf: (id: string, linkId: string) =>
        walk(async () => {
          if (fail) throw new Error("busy");
          if (id === "z") await new Promise<void>((resolve) => (release = resolve));
          return store.snapshotsOf(id).then((all) => all.filter((r) => r.linkId === linkId));
        }),
    };
    let clock = NOW;
    await rebuildChain("z", "a", hooks, source, () => clock);
    fail = false;
    clock += REBUILD_RETRY_MS;
    const retry = chainForSaving(currentChain(), hooks, source, () => clock);
    await Promise.resolve();
    held = "w";
    await rebuildChain("w", "a", hooks, source, () => clock);
    const fresh = currentChain();
    release();
    expect(await retry).toBeNull();
    expect(currentChain()).toBe(fresh);
    expect(fresh).toMatchObject({ zelkInId: "w", intact: true });
  });

  describe("appendSnapshot", () => {
    it("numbers records 0, 1, 2 and gives the chain a re-read would give", async () => {
      await rebuildChain("z", "a", hooks, store);
      const state = currentChain()!;
      for (const [i, jpeg] of [bytes(1), jpegBlob(2, 2), bytes(3, 3, 3)].entries()) {
        await appendSnapshot(state, { t: NOW + i * 2000, at: NOW + 250.4 + i * 2000, screen: i, jpeg }, store);
      }
      expect(state.chain.count).toBe(3);
      const stored = await store.snapshotsOf("z");
      expect(stored.map((r) => [r.seq, r.at, r.screen])).toEqual([
        [0, NOW + 250, 0],
        [1, NOW + 2250, 1],
        [2, NOW + 4250, 2],
      ]);
      const written = state.chain.fingerprint;
      await rebuildChain("z", "a", hooks, store);
      expect(currentChain()!.chain.fingerprint).toBe(written);
      expect(nextSeq(currentChain()!)).toBe(3);
    });

    it("leaves the chain and the number as they were when a write fails", async () => {
      await rebuildChain("z", "a", hooks, store);
      const state = currentChain()!;
      let refuse = true;
      const flaky = {
        putSnapshot: (r: SnapshotRecord) => (refuse ? Promise.reject(new Error("disk full")) : store.putSnapshot(r)),
      };
      await expect(appendSnapshot(state, { t: NOW, at: NOW, screen: 0, jpeg: bytes(1) }, flaky)).rejects.toThrow("disk full");
      expect(state.chain.count).toBe(0);
      refuse = false;
      await appendSnapshot(state, { t: NOW + 1, at: NOW + 1, screen: 0, jpeg: bytes(2) }, flaky);
      expect((await store.snapshotsOf("z")).map((r) => r.seq)).toEqual([0]);
      expect(state.intact).toBe(true);
    });

    it("continues after the highest stored number and never overwrites", async () => {
      for (const seq of [3, 4]) await store.putSnapshot(record("z", "a", seq));
      await rebuildChain("z", "a", hooks, store);
      const state = currentChain()!;
      await appendSnapshot(state, { t: NOW, at: NOW, screen: 0, jpeg: bytes(9) }, store);
      expect((await store.snapshotsOf("z")).map((r) => r.seq)).toEqual([3, 4, 5]);
    });

    it("refuses a number that is already stored without replacing it, and takes no more until a re-read", async () => {
      await rebuildChain("z", "a", hooks, store);
      const state = currentChain()!;
      // Written behind the chain's back (another copy of the page, say).
      await store.putSnapshot(record("z", "a", 0, { jpeg: bytes(1) }));
      const failure = appendSnapshot(state, { t: NOW, at: NOW, screen: 0, jpeg: bytes(2) }, store);
      await expect(failure).rejects.toBeInstanceOf(SnapshotNumberTaken);
      expect(state).toMatchObject({ intact: false });
      expect(state.chain.count).toBe(0);
      expect(await Promise.all((await store.snapshotsOf("z")).map(pictureOf))).toEqual([bytes(1)]);

      const reread = await chainForSaving(state, hooks, store, () => Date.now() + REBUILD_RETRY_MS);
      expect(reread).toMatchObject({ intact: true });
      await appendSnapshot(reread!, { t: NOW, at: NOW, screen: 0, jpeg: bytes(2) }, store);
      expect((await store.snapshotsOf("z")).map((r) => r.seq)).toEqual([0, 1]);
    });

    it("refuses a chain that is not intact, and a time that is not a number", async () => {
      const source = { recordsOf: () => walk(() => Promise.reject(new Error("unreadable"))) };
      await rebuildChain("z", "a", hooks, source);
      await expect(appendSnapshot(currentChain()!, { t: NOW, at: NOW, screen: 0, jpeg: bytes(1) }, store)).rejects.toThrow();
      await rebuildChain("z", "a", hooks, store);
      await expect(appendSnapshot(currentChain()!, { t: NOW, at: Number.NaN, screen: 0, jpeg: bytes(1) }, store)).rejects.toThrow(RangeError);
      expect((await store.storageSummary()).count).toBe(0);
    });
  });
});
