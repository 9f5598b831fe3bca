// A zelk in whose readings stop for longer than the reshare time counts one "screen checks
// stopped", once per stop. It goes into the counts record only: no warning is tracked for it.

export const CHECKS_STOPPED_NAME = "screen checks stopped";
export const DEFAULT_RESHARE_SECONDS = 10;

export interface ChecksStoppedFacts {
  now: number;
  // The readings are fresh and the settings loaded.
  ready: boolean;
  zelkInRunning: boolean;
  // A link exists and the backend says it is claimed.
  claimedLink: boolean;
  reshareSeconds: number | undefined;
  // The stored snapshots of the running zelk in have been re-read, so a count can belong to it.
  chainCurrent: boolean;
}

export class ChecksStopped {
  since: number | null = null;
  counted = false;

  // Returns whether the stop is to be counted now.
  step(f: ChecksStoppedFacts): boolean {
    if (f.ready || !f.zelkInRunning) {
      this.since = null;
      this.counted = false;
      return false;
    }
    // Without a claimed link nobody would hear of the stop; it neither starts nor counts.
    if (!f.claimedLink) return false;
    this.since ??= f.now;
    const reshareMs = (f.reshareSeconds ?? DEFAULT_RESHARE_SECONDS) * 1000;
    if (f.now - this.since < reshareMs || this.counted || !f.chainCurrent) return false;
    this.counted = true;
    return true;
  }

  zelkInStarted(): void {
    this.counted = false;
  }
}
