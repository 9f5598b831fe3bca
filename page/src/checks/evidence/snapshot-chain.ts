// The fingerprint chain of the running zelk in as reporting sees it, re-read from the stored
// snapshots at each start, and the snapshot store's start-up summary.

import type { ChainSource, ChainView, SnapshotStorage, ZelkInPart } from "../../link/parts";
import type { CurrentLink } from "../../link/state";
import { type ChainHooks, type SnapshotStore, currentChain, dropChain, rebuildChain } from "./store";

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

  // Purges snapshots older than 2 days, then counts what is stored.
  async storageSummary(): Promise<{ count: number; bytes: number }> {
    await this.store.purgeOld();
    return this.store.storageSummary();
  }
}
