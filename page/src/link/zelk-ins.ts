// The zelk in as the backend tells it: started, ended, and the reading gate shut between zelk
// ins. Each change reaches every check through one list, in the order the root gives.

import { linkState, reportState, zelkInState } from "./state";
import type { ZelkInPart } from "./parts";

// How long an ended zelk in is still reported, so its final numbers reach the backend.
export const ENDED_TAIL_MS = 60_000;
// Cancelled zelk ins remembered; replies in flight at a cancel are few.
const CANCELLED_KEPT = 20;

export class ZelkIns {
  constructor(private readonly parts: readonly ZelkInPart[]) {}

  start(id: string, endsAt: number): void {
    zelkInState.running = { id, endsAt };
    zelkInState.recent = null;
    zelkInState.studySites = [];
    const link = linkState.current;
    for (const part of this.parts) part.zelkInStarted?.(id, link);
  }

  end(now = Date.now()): void {
    const running = zelkInState.running;
    if (!running) return;
    zelkInState.recent = { id: running.id, until: now + ENDED_TAIL_MS };
    zelkInState.running = null;
    for (const part of this.parts) part.zelkInEnded?.();
  }

  // The backend confirmed that this page cancelled the held zelk in: end it, and remember which
  // reports were already on their way, since their replies may still name it.
  endCancelled(now = Date.now()): void {
    const running = zelkInState.running;
    if (!running) return;
    const cancelled = zelkInState.cancelled;
    cancelled.delete(running.id);
    cancelled.set(running.id, reportState.reportsSent);
    for (const id of cancelled.keys()) {
      if (cancelled.size <= CANCELLED_KEPT) break;
      cancelled.delete(id);
    }
    this.end(now);
  }

  // Whether a reply to report `reportNumber` names a zelk in that this page cancelled after
  // that report was sent: such a reply is older news than the cancel.
  staleAfterCancel(id: string, reportNumber: number): boolean {
    const lastBefore = zelkInState.cancelled.get(id);
    return lastBefore !== undefined && reportNumber <= lastBefore;
  }

  readingGateShut(): void {
    for (const part of this.parts) part.readingGateShut?.();
  }
}
