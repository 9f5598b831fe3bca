import { IDBFactory, IDBKeyRange } from "fake-indexeddb";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { Ticker } from "../../link/ticker";
import { PURGE_EVERY_MS, SnapshotChain } from "./snapshot-chain";
import { RETENTION_MS, SnapshotStore } from "./store";

beforeAll(() => {
  (globalThis as { IDBKeyRange?: unknown }).IDBKeyRange ??= IDBKeyRange;
});

const T0 = 1_765_600_000_000;

describe("snapshot upkeep", () => {
  afterEach(() => vi.useRealTimers());

  it("purges snapshots that grew older than 2 days once a day while the page runs", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(T0);
    const store = new SnapshotStore(new IDBFactory());
    const kept = new SnapshotChain(store, { isHeld: () => false, errorText: String });
    for (const [seq, t] of [[0, T0 - RETENTION_MS + 1000], [1, T0 - RETENTION_MS + PURGE_EVERY_MS + 1000]]) {
      await store.putSnapshot({ zelkInId: "z", linkId: "a", seq, t, at: t, screen: 0, jpeg: new Uint8Array([seq]) });
    }
    expect(await kept.storageSummary()).toMatchObject({ count: 2 });

    const ticker = new Ticker();
    kept.purgeDaily(ticker);
    const runAt = async (t: number) => {
      vi.setSystemTime(t);
      ticker.tick();
      await vi.waitFor(() => expect(ticker.jobs.every((job) => !job.running)).toBe(true));
    };
    await runAt(T0 + PURGE_EVERY_MS - 1);
    expect((await store.storageSummary()).count).toBe(2);
    await runAt(T0 + PURGE_EVERY_MS);
    expect((await store.storageSummary()).count).toBe(1);
    await runAt(T0 + 2 * PURGE_EVERY_MS);
    expect((await store.storageSummary()).count).toBe(0);
  });
});
