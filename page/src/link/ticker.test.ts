import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BeatSleeper } from "./beat-sleeper";
import { BEAT_MS, Ticker, startBeat } from "./ticker";

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("Ticker", () => {
  it("runs jobs on the first beat when starting now, then once per period", async () => {
    let now = 1_000_000;
    const ticker = new Ticker(() => now);
    const runs: string[] = [];
    ticker.every(1000, () => void runs.push(`a@${now}`));
    ticker.every(5000, () => void runs.push(`b@${now}`));
    ticker.every(1000, () => void runs.push(`c@${now}`), false);
    for (let i = 0; i < 24; i++) {
      ticker.tick();
      await settle();
      now += 250;
    }
    expect(runs.filter((r) => r.startsWith("a"))).toHaveLength(6);
    expect(runs.filter((r) => r.startsWith("b"))).toEqual(["b@1000000", "b@1005000"]);
    expect(runs.filter((r) => r.startsWith("c"))[0]).toBe("c@1001000");
    // Registration order within a beat.
    expect(runs.slice(0, 2)).toEqual(["a@1000000", "b@1000000"]);
  });

  it("never overlaps a job with itself; a long run delays the next to the first beat after it", async () => {
    let now = 0;
    const ticker = new Ticker(() => now);
    let running = 0;
    let most = 0;
    const starts: number[] = [];
    const finishers: (() => void)[] = [];
    ticker.every(1000, () => {
      starts.push(now);
      running++;
      most = Math.max(most, running);
      return new Promise<void>((resolve) =>
        finishers.push(() => {
          running--;
          resolve();
        }),
      );
    });
    now = 1000;
    ticker.tick();
    await settle();
    for (now = 1250; now <= 3500; now += 250) {
      ticker.tick();
      await settle();
    }
    expect(starts).toEqual([1000]);
    finishers.shift()!();
    await settle();
    now = 3750;
    ticker.tick();
    await settle();
    expect(starts).toEqual([1000, 3750]);
    // Counted start to start: the next may start 1000 ms after 3750.
    now = 4500;
    finishers.shift()!();
    await settle();
    ticker.tick();
    await settle();
    expect(starts).toEqual([1000, 3750]);
    now = 4750;
    ticker.tick();
    await settle();
    expect(starts).toEqual([1000, 3750, 4750]);
    expect(most).toBe(1);
  });

  it("a failing job is logged and runs again at its next period", async () => {
    let now = 0;
    const ticker = new Ticker(() => now);
    let calls = 0;
    const errors: unknown[] = [];
    const original = console.error;
    console.error = (...a: unknown[]) => void errors.push(a);
    try {
      ticker.every(1000, () => {
        calls++;
        throw new Error("boom");
      });
      now = 1000;
      ticker.tick();
      await settle();
      now = 2000;
      ticker.tick();
      await settle();
    } finally {
      console.error = original;
    }
    expect(calls).toBe(2);
    expect(errors).toHaveLength(2);
  });

  it("starts the job after the beat's own work, not inside tick", () => {
    const ticker = new Ticker(() => 5000);
    let ran = false;
    ticker.every(1000, () => void (ran = true));
    ticker.tick();
    expect(ran).toBe(false);
    expect(ticker.jobs[0].running).toBe(true);
  });
});

// A ticker that only counts its beats.
function counting() {
  const ticker = { beats: 0, tick: () => void ticker.beats++, nextDue: () => 0, onNextDue: null };
  return ticker;
}

describe("startBeat", () => {
  type Made = {
    address: string;
    onmessage: ((e: { data: unknown }) => void) | null;
    onerror: ((e: Event) => void) | null;
    terminated: boolean;
    told: unknown[];
  };

  // `fetchOk` false fails the script's fetch; a function answers it instead.
  function stubs(fetchOk: boolean | typeof fetch, workerThrows: (address: string) => boolean) {
    const made: Made[] = [];
    const g = globalThis as Record<string, unknown>;
    const saved = { Worker: g.Worker, fetch: g.fetch, createObjectURL: URL.createObjectURL };
    g.Worker = class {
      onmessage: ((e: { data: unknown }) => void) | null = null;
      onerror: ((e: Event) => void) | null = null;
      terminated = false;
      address: string;
      constructor(address: string | URL) {
        this.address = String(address);
        if (workerThrows(this.address)) throw new Error("no workers here");
        made.push(this as unknown as Made);
      }
      terminate() {
        this.terminated = true;
      }
      told: unknown[] = [];
      postMessage(due: unknown) {
        this.told.push(due);
      }
    };
    g.fetch =
      typeof fetchOk === "function"
        ? fetchOk
        : async () => (fetchOk ? new Response("setInterval(() => postMessage(1), 250)") : Promise.reject(new TypeError("Load failed")));
    URL.createObjectURL = () => "blob:beat";
    const restore = () => {
      g.Worker = saved.Worker;
      g.fetch = saved.fetch;
      URL.createObjectURL = saved.createObjectURL;
    };
    return { made, restore };
  }

  it("beats from a worker made from the fetched script", async () => {
    const { made, restore } = stubs(true, () => false);
    try {
      let due = 1000;
      const ticks: (number | undefined)[] = [];
      // Like the scheduler, it tells its next due time after each beat.
      const ticker: { tick(at?: number): void; nextDue(): number; onNextDue: ((d: number | null) => void) | null } = {
        tick: (at) => {
          ticks.push(at);
          ticker.onNextDue?.(due);
        },
        nextDue: () => due,
        onNextDue: null,
      };
      const stop = startBeat(ticker, "beat.worker.js");
      await new Promise((r) => setTimeout(r, 10));
      expect(made.map((w) => w.address)).toEqual(["blob:beat"]);
      made[0].onmessage!({ data: 1000 });
      due = 2000;
      made[0].onmessage!({ data: 2000 });
      // The beat's own time reaches the scheduler; the worker is told the next due time at once,
      // again after every beat (which ends its sleep), and otherwise only when it changes.
      expect(ticks).toEqual([1000, 2000]);
      expect(made[0].told).toEqual([1000, 1000, 2000]);
      ticker.onNextDue!(3000);
      ticker.onNextDue!(3000);
      expect(made[0].told).toEqual([1000, 1000, 2000, 3000]);
      stop();
      expect(made[0].terminated).toBe(true);
    } finally {
      restore();
    }
  });

  it("falls back to the worker's own address, then to a page timer", async () => {
    const { made, restore } = stubs(false, (a) => a === "beat.worker.js");
    const errors = console.error;
    console.error = () => {};
    try {
      const ticker = counting();
      const stop = startBeat(ticker, "beat.worker.js");
      await new Promise((r) => setTimeout(r, 600));
      expect(made).toEqual([]);
      expect(ticker.beats).toBeGreaterThanOrEqual(1);
      stop();
    } finally {
      console.error = errors;
      restore();
    }
  });

  describe("a start that stalls gives way to the page timer", () => {
    let errors: typeof console.error;
    beforeEach(() => {
      vi.useFakeTimers();
      errors = console.error;
      console.error = () => {};
    });
    afterEach(() => {
      vi.useRealTimers();
      console.error = errors;
    });

    // Answers only when the request's signal aborts.
    const stalledFetch: typeof fetch = (_input, init) =>
      new Promise((_resolve, reject) => init?.signal?.addEventListener("abort", () => reject(init.signal!.reason)));

    it("when the worker's script never arrives", async () => {
      const { made, restore } = stubs(stalledFetch, () => false);
      try {
        const ticker = counting();
        const stop = startBeat(ticker, "beat.worker.js");
        await vi.advanceTimersByTimeAsync(2_999);
        expect(ticker.beats).toBe(0);
        await vi.advanceTimersByTimeAsync(1 + 250);
        expect(ticker.beats).toBe(1);
        expect(made).toEqual([]);
        stop();
      } finally {
        restore();
      }
    });

    it("when the worker never beats", async () => {
      const { made, restore } = stubs(true, () => false);
      try {
        const ticker = counting();
        const stop = startBeat(ticker, "beat.worker.js");
        await vi.advanceTimersByTimeAsync(9_999);
        expect(made.map((w) => [w.address, w.terminated])).toEqual([["blob:beat", false]]);
        expect(ticker.beats).toBe(0);
        await vi.advanceTimersByTimeAsync(1 + 250);
        expect(made[0].terminated).toBe(true);
        expect(ticker.beats).toBe(1);
        stop();
      } finally {
        restore();
      }
    });
  });

  it("a worker that fails to load gives way to the next way of beating", async () => {
    const { made, restore } = stubs(true, () => false);
    try {
      const stop = startBeat(counting(), "beat.worker.js");
      await new Promise((r) => setTimeout(r, 10));
      made[0].onerror!(new Event("error"));
      expect(made.map((w) => w.address)).toEqual(["blob:beat", "beat.worker.js"]);
      expect(made[0].terminated).toBe(true);
      stop();
    } finally {
      restore();
    }
  });
});

describe("a beat worker that sleeps until the next job is due", () => {
  const T0 = 1_700_000_000_000;

  interface JobPlan {
    everyMs: number;
    // How long each run takes.
    runMs: number;
    startNow?: boolean;
    // Added this long after the start (a job added while the worker sleeps).
    addedAfterMs?: number;
  }

  // Runs the jobs for `ms` with the given beat; gives each run as "job@ms since the start", and the
  // beats the page saw with whether any job started at them.
  async function simulate(jobs: JobPlan[], ms: number, beat: "steady" | "sleeping") {
    vi.useFakeTimers({ now: T0 });
    const runs: string[] = [];
    const beats: { at: number; started: boolean }[] = [];
    const ticker = new Ticker();
    const add = (plan: JobPlan, i: number) =>
      ticker.every(
        plan.everyMs,
        () => {
          runs.push(`${i}@${Date.now() - T0}`);
          return new Promise((r) => setTimeout(r, plan.runMs));
        },
        plan.startNow ?? true,
      );
    const beaten = {
      nextDue: () => ticker.nextDue(),
      set onNextDue(f: ((due: number | null) => void) | null) {
        ticker.onNextDue = f;
      },
      get onNextDue() {
        return ticker.onNextDue;
      },
      tick(at?: number) {
        const before = runs.length;
        ticker.tick(at);
        // Jobs start once the beat's own work is done.
        queueMicrotask(() => queueMicrotask(() => beats.push({ at: (at ?? Date.now()) - T0, started: runs.length > before })));
      },
    };
    jobs.forEach((plan, i) => {
      if (plan.addedAfterMs === undefined) add(plan, i);
      else setTimeout(() => add(plan, i), plan.addedAfterMs);
    });
    let stop = () => {};
    if (beat === "steady") {
      // The old worker: a beat every 250 ms, the page taking the time as it arrives.
      const timer = setInterval(() => beaten.tick(Date.now()), BEAT_MS);
      stop = () => clearInterval(timer);
    } else {
      // The worker in this process, its messages delivered after the sender's own work.
      const g = globalThis as Record<string, unknown>;
      const saved = { Worker: g.Worker, fetch: g.fetch, createObjectURL: URL.createObjectURL };
      g.Worker = class {
        onmessage: ((e: { data: unknown }) => void) | null = null;
        onerror = null;
        private readonly sleeper = new BeatSleeper((t) => queueMicrotask(() => this.onmessage?.({ data: t })), {
          now: () => Date.now(),
          setTimeout: (run, wait) => setTimeout(run, wait),
          clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
        });
        postMessage(due: number | null) {
          queueMicrotask(() => this.sleeper.wakeFor(due));
        }
        terminate() {}
      };
      g.fetch = async () => new Response("beat");
      URL.createObjectURL = () => "blob:beat";
      const stopBeat = startBeat(beaten, "beat.worker.js");
      stop = () => {
        stopBeat();
        g.Worker = saved.Worker;
        g.fetch = saved.fetch;
        URL.createObjectURL = saved.createObjectURL;
      };
    }
    try {
      await vi.advanceTimersByTimeAsync(ms);
    } finally {
      stop();
      vi.useRealTimers();
    }
    return { runs, beats };
  }

  const schedules: { name: string; jobs: JobPlan[]; ms: number }[] = [
    { name: "the page's jobs", jobs: [{ everyMs: 1000, runMs: 0 }, { everyMs: 1000, runMs: 40 }, { everyMs: 5000, runMs: 300 }], ms: 21_000 },
    { name: "a job not starting now, and a long period", jobs: [{ everyMs: 1000, runMs: 5, startNow: false }, { everyMs: 60_000, runMs: 10, startNow: false }], ms: 130_000 },
    { name: "runs longer than their period", jobs: [{ everyMs: 1000, runMs: 1600 }, { everyMs: 2000, runMs: 2010 }], ms: 15_000 },
    { name: "periods off the 250 ms grid", jobs: [{ everyMs: 700, runMs: 0 }, { everyMs: 333, runMs: 90 }, { everyMs: 1000, runMs: 260 }], ms: 9_000 },
    { name: "a job added while the worker sleeps", jobs: [{ everyMs: 5000, runMs: 0 }, { everyMs: 1000, runMs: 0, addedAfterMs: 1_300 }], ms: 12_000 },
    { name: "a job added later, not starting now", jobs: [{ everyMs: 3000, runMs: 0 }, { everyMs: 1000, runMs: 0, startNow: false, addedAfterMs: 4_130 }], ms: 12_000 },
  ];

  it.each(schedules)("$name: the same runs as a steady beat, and a wake only where a job starts", async ({ jobs, ms }) => {
    const steady = await simulate(jobs, ms, "steady");
    const sleeping = await simulate(jobs, ms, "sleeping");
    expect(steady.runs.length).toBeGreaterThan(jobs.length);
    expect(sleeping.runs).toEqual(steady.runs);
    expect(sleeping.beats.filter((b) => !b.started)).toEqual([]);
    expect(steady.beats.filter((b) => !b.started).length).toBeGreaterThan(0);
  });

  it("a job added while the worker sleeps is started at its own beat, not at the next one planned", async () => {
    const { runs, beats } = await simulate([{ everyMs: 5000, runMs: 0 }, { everyMs: 1000, runMs: 0, addedAfterMs: 1_300 }], 3_000, "sleeping");
    expect(runs).toEqual(["0@250", "1@1500", "1@2500"]);
    expect(beats.map((b) => b.at)).toEqual([250, 1500, 2500]);
  });

  it("a run that outlasts its period starts again at the first beat after it ends", async () => {
    const { runs, beats } = await simulate([{ everyMs: 1000, runMs: 1600 }], 4_000, "sleeping");
    expect(runs).toEqual(["0@250", "0@2000", "0@3750"]);
    expect(beats.map((b) => b.at)).toEqual([250, 2000, 3750]);
  });
});

describe("BeatSleeper", () => {
  afterEach(() => vi.useRealTimers());

  it("wakes at the first beat at or after the time it is told, once, and sleeps when told none", async () => {
    vi.useFakeTimers({ now: 10_000 });
    const posts: number[] = [];
    const sleeper = new BeatSleeper((t) => posts.push(t), {
      now: () => Date.now(),
      setTimeout: (run, ms) => setTimeout(run, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    });
    sleeper.wakeFor(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(posts).toEqual([10_250]);
    sleeper.wakeFor(12_001);
    sleeper.wakeFor(12_001);
    await vi.advanceTimersByTimeAsync(2000);
    expect(posts).toEqual([10_250, 12_250]);
    // Brought forward, then put off for good.
    sleeper.wakeFor(14_000);
    sleeper.wakeFor(13_100);
    await vi.advanceTimersByTimeAsync(300);
    expect(posts).toEqual([10_250, 12_250, 13_250]);
    sleeper.wakeFor(14_000);
    sleeper.wakeFor(null);
    await vi.advanceTimersByTimeAsync(5000);
    expect(posts).toEqual([10_250, 12_250, 13_250]);
  });
});
