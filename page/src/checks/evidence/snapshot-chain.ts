// The fingerprint chain of the running zelk in as reporting sees it, re-read from the stored
// snapshots at each start, and the snapshot store's upkeep: the start-up summary and the purge of
// old snapshots.

import type { ChainSource, ChainView, SnapshotStorage, ZelkInPart } from "../../link/parts";
import type { CurrentLink } from "../../link/state";
import type { Ticker } from "../../link/ticker";
import { type ChainHooks, type SnapshotStore, currentChain, dropChain, rebuildChain } from "./store";

/** The program runs for weeks: old snapshots are purged once a day, besides at start-up. */
export const PURGE_EVERY_MS = 86_400_000;

export class SnapshotChain implements ChainSource, SnapshotStorage, ZelkInPart {
  constructor(
    private readonly store: SnapshotStore,
    private readonly hooks: ChainHooks,
  ) {}

  chain(): ChainView | null {
    const state = currentChain();
    return state
      ? { zelkInId: state.zelkInId, linkId: state.linkId, count: state.chain.count, fingerprint: state.chain.fingerprint }
      : null;
  }

  zelkInStarted(id: string, link: CurrentLink | null): void {
    if (link) void rebuildChain(id, link.id, this.hooks, this.store);
    else dropChain();
  }

  // From a day after now, purges snapshots older than 2 days once a day on the page's scheduler. A
  // failed purge is left to the next day's.
  purgeDaily(ticker: Pick<Ticker, "every">): void {
    ticker.every(PURGE_EVERY_MS, () => this.store.purgeOld().catch(() => undefined), false);
  }

  // Purges snapshots older than 2 days, then counts what is stored.
  async storageSummary(): Promise<{ count: number; bytes: number }> {
    await this.store.purgeOld();
    return this.store.storageSummary();
  }
}
