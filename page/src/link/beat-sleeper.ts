// The beat worker's side of the scheduler. Beats fall on a 250 ms grid counted from the worker's
// start (the first comes 250 ms after it), but the worker sleeps through every beat at which no
// job is due: the page tells it when the next job falls due, and it wakes only at the first beat
// at or after that time, posting that beat's time. A job therefore starts at exactly the beat a
// steady 250 ms beat would start it at, while the page's thread and the worker's timer wake only
// when there is work.

export const BEAT_MS = 250;

export interface SleeperTimers {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export class BeatSleeper {
  private readonly origin: number;
  private timer: unknown = null;
  // The beat the timer is set for, when one is.
  private wakeAt: number | null = null;

  constructor(
    private readonly post: (beat: number) => void,
    private readonly timers: SleeperTimers,
  ) {
    this.origin = timers.now();
  }

  // The first beat at or after `t`; the first beat of all comes 250 ms after the worker's start.
  beatAtOrAfter(t: number): number {
    return this.origin + Math.max(1, Math.ceil((t - this.origin) / BEAT_MS)) * BEAT_MS;
  }

  // The page's word: the time its next job falls due, or null when none will until it says again.
  // A time already past means the next beat.
  wakeFor(due: number | null): void {
    if (due === null || !Number.isFinite(due)) {
      this.sleep();
      return;
    }
    const at = this.beatAtOrAfter(Math.max(due, this.timers.now()));
    if (at === this.wakeAt) return;
    this.sleep();
    this.arm(at);
  }

  private sleep(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.wakeAt = null;
  }

  private arm(at: number): void {
    this.wakeAt = at;
    this.timer = this.timers.setTimeout(() => this.wake(), Math.max(0, at - this.timers.now()));
  }

  private wake(): void {
    this.timer = null;
    const at = this.wakeAt!;
    const now = this.timers.now();
    // A timer that fires early waits out the rest.
    if (now < at) {
      this.arm(at);
      return;
    }
    this.wakeAt = null;
    // The latest beat that has come: a timer held back by a busy machine gives today's beat,
    // not one long gone, just as a steady beat would.
    this.post(this.origin + Math.floor((now - this.origin) / BEAT_MS) * BEAT_MS);
  }
}
