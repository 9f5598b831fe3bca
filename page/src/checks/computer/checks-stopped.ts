// A zelk in whose readings stop for longer than the reshare time counts one "screen checks
// stopped", once per stop. It goes into the counts record only: no warning is tracked for it.

import type { ChecksStoppedTimer, ZelkInPart } from "../../link/parts";

export const CHECKS_STOPPED_NAME = "screen checks stopped";
export const DEFAULT_RESHARE_SECONDS = 10;
// The readings begin with the zelk in. Until they have had as long to arrive as stopped readings
// have to go stale, checks not yet ready are getting ready, not stopped: otherwise every zelk in
// would begin with a stop alert that brings the hidden window up.
export const GETTING_READY_MS = 10_000;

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
  // When this page first saw the running zelk in, and whether the checks were ready since.
  private runningSince: number | null = null;
  private readyOnce = false;

  // Returns whether the stop is to be counted now.
  step(f: ChecksStoppedFacts): boolean {
    if (!f.zelkInRunning) {
      this.runningSince = null;
      this.readyOnce = false;
    } else {
      this.runningSince ??= f.now;
    }
    if (f.ready || !f.zelkInRunning) {
      this.readyOnce ||= f.ready && f.zelkInRunning;
      this.since = null;
      this.counted = false;
      return false;
    }
    // Without a claimed link nobody would hear of the stop; it neither starts nor counts.
    if (!f.claimedLink) return false;
    if (!this.readyOnce && f.now - (this.runningSince ?? f.now) < GETTING_READY_MS) return false;
    this.since ??= f.now;
    const reshareMs = (f.reshareSeconds ?? DEFAULT_RESHARE_SECONDS) * 1000;
    if (f.now - this.since < reshareMs || this.counted || !f.chainCurrent) return false;
    this.counted = true;
    return true;
  }

  zelkInStarted(): void {
    this.counted = false;
    this.runningSince = null;
    this.readyOnce = false;
  }
}

export interface ChecksStoppedEnv {
  // The computer and screen readings are fresh and the settings loaded.
  ready(now: number): boolean;
  zelkInRunning(now: number): boolean;
  claimedLink(): boolean;
  reshareSeconds(): number | undefined;
  // The snapshot chain belongs to the running zelk in.
  chainCurrent(): boolean;
  // Counts a distraction into the running zelk in's counts record.
  countDistraction(reason: string): void;
}

// Run every second by the periodic job, before its reading gate.
export class ChecksStoppedCheck implements ChecksStoppedTimer, ZelkInPart {
  readonly stop = new ChecksStopped();

  constructor(private readonly env: ChecksStoppedEnv) {}

  checksStoppedStep(now: number): void {
    const counts = this.stop.step({
      now,
      ready: this.env.ready(now),
      zelkInRunning: this.env.zelkInRunning(now),
      claimedLink: this.env.claimedLink(),
      reshareSeconds: this.env.reshareSeconds(),
      chainCurrent: this.env.chainCurrent(),
    });
    if (counts) this.env.countDistraction(CHECKS_STOPPED_NAME);
  }

  checksStopped(): { since: number | null; counted: boolean } {
    return { since: this.stop.since, counted: this.stop.counted };
  }

  zelkInStarted(): void {
    this.stop.zelkInStarted();
  }
}
