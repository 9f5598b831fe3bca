// How long the page spends in each part of its jobs (wall time, milliseconds), summed since the
// page started: what the cost benchmark prints beside the processes' CPU. A few counters per part,
// nothing kept per run, so keeping them costs next to nothing.

export interface PartTime {
  runs: number;
  ms: number;
}

export class JobTimes {
  private readonly parts = new Map<string, PartTime>();

  constructor(private readonly clock: () => number = () => performance.now()) {}

  add(part: string, ms: number): void {
    let entry = this.parts.get(part);
    if (!entry) this.parts.set(part, (entry = { runs: 0, ms: 0 }));
    entry.runs += 1;
    entry.ms += ms;
  }

  // Runs `work` and counts its time under `part`, also when it fails; for a promise, the time
  // until it settles. The promise itself is handed back, so the caller waits no longer than before.
  time<T>(part: string, work: () => T): T {
    const start = this.clock();
    const done = () => this.add(part, this.clock() - start);
    let result: T;
    try {
      result = work();
    } catch (error) {
      done();
      throw error;
    }
    if (result instanceof Promise) result.then(done, done);
    else done();
    return result;
  }

  snapshot(): Record<string, PartTime> {
    return Object.fromEntries([...this.parts].map(([part, t]) => [part, { ...t }]));
  }
}

export const jobTimes = new JobTimes();

// The name under which a benchmark reads the times: a function giving them as JSON text.
export const JOB_TIMES_FUNCTION = "zelkinJobTimes";

export function exposeJobTimes(target: object, times: JobTimes = jobTimes): void {
  Object.defineProperty(target, JOB_TIMES_FUNCTION, { value: () => JSON.stringify(times.snapshot()), configurable: true });
}
