// The page's one scheduler. A worker posts a beat every 250 ms (hidden pages throttle the main
// thread's timers, not a worker's); each beat starts the jobs whose period has passed.

export interface TickerJob {
  everyMs: number;
  run: () => Promise<unknown> | unknown;
  lastStarted: number;
  running: boolean;
}

export const BEAT_MS = 250;

export class Ticker {
  readonly jobs: TickerJob[] = [];

  constructor(private readonly clock: () => number = Date.now) {}

  every(everyMs: number, run: () => Promise<unknown> | unknown, startNow = true): void {
    this.jobs.push({ everyMs, run, lastStarted: startNow ? 0 : this.clock(), running: false });
  }

  // A job never overlaps itself; its period is counted from start to start.
  tick(): void {
    const now = this.clock();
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
          });
      });
    }
  }
}

// Beats `onBeat` from a worker; falls back to a page timer when no worker can be made or it
// fails to load. Returns a stop function.
export function startBeat(onBeat: () => void, workerAddress: string | URL): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  let worker: Worker | null = null;
  const fallback = () => {
    if (timer !== null) return;
    worker?.terminate();
    worker = null;
    timer = setInterval(onBeat, BEAT_MS);
  };
  try {
    worker = new Worker(workerAddress);
    worker.onmessage = () => onBeat();
    worker.onerror = (e) => {
      e.preventDefault?.();
      console.error("The beat worker failed; beating with a page timer");
      fallback();
    };
  } catch {
    fallback();
  }
  return () => {
    worker?.terminate();
    if (timer !== null) clearInterval(timer);
  };
}
