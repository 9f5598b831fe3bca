// The page's one scheduler. A worker beats it (hidden pages throttle the main thread's timers, not
// a worker's); each beat starts the jobs whose period has passed. The beats fall on a 250 ms grid,
// but the worker wakes only at the beat where the next job falls due, which the scheduler tells it
// whenever that time may have moved: after each beat, when a job is added and when a job ends.

import { BEAT_MS } from "./beat-sleeper";

export { BEAT_MS };

export interface TickerJob {
  everyMs: number;
  run: () => Promise<unknown> | unknown;
  lastStarted: number;
  running: boolean;
}

export class Ticker {
  readonly jobs: TickerJob[] = [];
  // Told the time the next job falls due (null: none until a running job ends).
  onNextDue: ((due: number | null) => void) | null = null;

  constructor(private readonly clock: () => number = Date.now) {}

  every(everyMs: number, run: () => Promise<unknown> | unknown, startNow = true): void {
    this.jobs.push({ everyMs, run, lastStarted: startNow ? 0 : this.clock(), running: false });
    this.announce();
  }

  // The earliest time a job that is not running falls due. A running job falls due when it ends.
  nextDue(): number | null {
    let due: number | null = null;
    for (const job of this.jobs) {
      if (job.running) continue;
      const at = job.lastStarted + job.everyMs;
      if (due === null || at < due) due = at;
    }
    return due;
  }

  private announce(): void {
    this.onNextDue?.(this.nextDue());
  }

  // A job never overlaps itself; its period is counted from start to start. `now` is the beat's
  // time, so that periods count from beat to beat however late the beat reached the page.
  tick(now: number = this.clock()): void {
    try {
      for (const job of this.jobs) {
        if (job.running || now - job.lastStarted < job.everyMs) continue;
        job.lastStarted = now;
        job.running = true;
        // Started once this beat's work is done, without waiting on any timer.
        queueMicrotask(() => {
          Promise.resolve()
            .then(job.run)
            .catch((e) => console.error("A scheduled job failed", e))
            .finally(() => {
              job.running = false;
              this.announce();
            });
        });
      }
    } finally {
      this.announce();
    }
  }
}

// How long the worker's script may take to arrive, and the worker its first beat, before the
// page timer takes over: a stalled start must never leave the page without its jobs.
export const SCRIPT_FETCH_LIMIT_MS = 3_000;
export const FIRST_BEAT_LIMIT_MS = 10_000;

// What the beat drives: the scheduler's beat and its word on when the next job falls due.
export type Beaten = Pick<Ticker, "tick" | "nextDue" | "onNextDue">;

// Beats `ticker` from a worker, which wakes at the beat where the next job falls due; falls back
// to a page timer beating every 250 ms when no worker can be made, it fails, or no beat comes in
// time. The worker's script is loaded into a blob first: the web view does not load worker scripts
// from the program's own address scheme, though it serves them to `fetch`. Returns a stop function.
export function startBeat(ticker: Beaten, workerAddress: string | URL): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  let worker: Worker | null = null;
  let stopped = false;
  let beaten = false;
  const fetching = new AbortController();
  // The last time told to the worker: it is told again only when that changes, and after every
  // beat, which ends its sleep.
  let told: number | null | undefined;

  const tell = (due: number | null) => {
    if (!worker || due === told) return;
    told = due;
    worker.postMessage(due);
  };
  ticker.onNextDue = tell;

  const useTimer = () => {
    if (stopped || timer !== null) return;
    clearTimeout(watchdog);
    fetching.abort();
    worker?.terminate();
    worker = null;
    console.error("The beat worker could not start; beating with a page timer");
    timer = setInterval(() => ticker.tick(), BEAT_MS);
  };

  const useWorker = (address: string | URL, onFailure: () => void) => {
    worker?.terminate();
    worker = null;
    try {
      const w = new Worker(address);
      w.onmessage = (e: MessageEvent) => {
        if (worker !== w) return;
        beaten = true;
        told = undefined;
        ticker.tick(typeof e.data === "number" && Number.isFinite(e.data) ? e.data : undefined);
      };
      w.onerror = (e) => {
        e.preventDefault?.();
        if (worker === w) onFailure();
      };
      worker = w;
      told = undefined;
      tell(ticker.nextDue());
    } catch {
      onFailure();
    }
  };

  const direct = () => useWorker(workerAddress, useTimer);
  const watchdog = setTimeout(() => {
    if (!beaten) useTimer();
  }, FIRST_BEAT_LIMIT_MS);

  void (async () => {
    const limit = setTimeout(() => fetching.abort(), SCRIPT_FETCH_LIMIT_MS);
    try {
      const reply = await fetch(workerAddress, { signal: fetching.signal });
      if (!reply.ok) throw new Error(`status ${reply.status}`);
      const code = await reply.text();
      if (stopped || timer !== null) return;
      const blobAddress = URL.createObjectURL(new Blob([code], { type: "text/javascript" }));
      useWorker(blobAddress, direct);
    } catch {
      if (stopped || timer !== null) return;
      // A script that never arrived gives no reason to expect the worker to load either.
      if (fetching.signal.aborted) useTimer();
      else direct();
    } finally {
      clearTimeout(limit);
    }
  })();

  return () => {
    stopped = true;
    if (ticker.onNextDue === tell) ticker.onNextDue = null;
    clearTimeout(watchdog);
    fetching.abort();
    worker?.terminate();
    worker = null;
    if (timer !== null) clearInterval(timer);
  };
}
