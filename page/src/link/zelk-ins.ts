// The zelk in as the backend tells it: started, ended, and the reading gate shut between zelk
// ins. Each change reaches every check through one list, in the order the root gives.

import { linkState, zelkInState } from "./state";
import type { ZelkInPart } from "./parts";

// How long an ended zelk in is still reported, so its final numbers reach the backend.
export const ENDED_TAIL_MS = 60_000;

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

  readingGateShut(): void {
    for (const part of this.parts) part.readingGateShut?.();
  }
}
