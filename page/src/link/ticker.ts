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

// How long the worker's script may take to arrive, and the worker its first beat, before the
// page timer takes over: a stalled start must never leave the page without its jobs.
export const SCRIPT_FETCH_LIMIT_MS = 3_000;
export const FIRST_BEAT_LIMIT_MS = 10_000;

// Beats `onBeat` from a worker; falls back to a page timer when no worker can be made, it fails,
// or no beat comes in time. The worker's script is loaded into a blob first: the web view does
// not load worker scripts from the program's own address scheme, though it serves them to
// `fetch`. Returns a stop function.
export function startBeat(onBeat: () => void, workerAddress: string | URL): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  let worker: Worker | null = null;
  let stopped = false;
  let beaten = false;
  const fetching = new AbortController();

  const useTimer = () => {
    if (stopped || timer !== null) return;
    clearTimeout(watchdog);
    fetching.abort();
    worker?.terminate();
    worker = null;
    console.error("The beat worker could not start; beating with a page timer");
    timer = setInterval(onBeat, BEAT_MS);
  };

  const useWorker = (address: string | URL, onFailure: () => void) => {
    worker?.terminate();
    worker = null;
    try {
      const w = new Worker(address);
      w.onmessage = () => {
        beaten = true;
        onBeat();
      };
      w.onerror = (e) => {
        e.preventDefault?.();
        if (worker === w) onFailure();
      };
      worker = w;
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
    clearTimeout(watchdog);
    fetching.abort();
    worker?.terminate();
    worker = null;
    if (timer !== null) clearInterval(timer);
  };
}
