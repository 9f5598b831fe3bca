// Connects the checks (readings, warnings, counts, snapshots) to reporting at start-up. Each
// part plugs in on top of what was plugged before it, so the lifecycle calls reach them all.

import { errorText } from "./backend";
import { checks, plugChecks } from "./checks-port";
import { zelkInState } from "./state";
import { currentChain, dropChain, rebuildChain, snapshotStore } from "../checks/store";
import { plugReadingChecks } from "../checks/plug";

// The fingerprint chain of the running zelk in, re-read from the stored snapshots at each start.
function plugChain(): void {
  const { zelkInStarted } = checks;
  const hooks = {
    isHeld: (id: string) => zelkInState.running?.id === id,
    errorText,
  };
  plugChecks({
    chain: () => {
      const state = currentChain();
      return state
        ? { zelkInId: state.zelkInId, linkId: state.linkId, count: state.chain.count, fingerprint: state.chain.fingerprint }
        : null;
    },
    zelkInStarted: (id, link) => {
      zelkInStarted(id, link);
      if (link) void rebuildChain(id, link.id, hooks);
      else dropChain();
    },
    storageSummary: async () => {
      await snapshotStore.purgeOld();
      return snapshotStore.storageSummary();
    },
  });
}

export function plugPageChecks(): void {
  plugChain();
  plugReadingChecks();
}
