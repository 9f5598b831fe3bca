import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Ticker, startBeat } from "./ticker";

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

describe("startBeat", () => {
  type Made = { address: string; onmessage: (() => void) | null; onerror: ((e: Event) => void) | null; terminated: boolean };

  // `fetchOk` false fails the script's fetch; a function answers it instead.
  function stubs(fetchOk: boolean | typeof fetch, workerThrows: (address: string) => boolean) {
    const made: Made[] = [];
    const g = globalThis as Record<string, unknown>;
    const saved = { Worker: g.Worker, fetch: g.fetch, createObjectURL: URL.createObjectURL };
    g.Worker = class {
      onmessage: (() => void) | null = null;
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
      let beats = 0;
      const stop = startBeat(() => beats++, "beat.worker.js");
      await new Promise((r) => setTimeout(r, 10));
      expect(made.map((w) => w.address)).toEqual(["blob:beat"]);
      made[0].onmessage!();
      made[0].onmessage!();
      expect(beats).toBe(2);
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
      let beats = 0;
      const stop = startBeat(() => beats++, "beat.worker.js");
      await new Promise((r) => setTimeout(r, 600));
      expect(made).toEqual([]);
      expect(beats).toBeGreaterThanOrEqual(1);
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
        let beats = 0;
        const stop = startBeat(() => beats++, "beat.worker.js");
        await vi.advanceTimersByTimeAsync(2_999);
        expect(beats).toBe(0);
        await vi.advanceTimersByTimeAsync(1 + 250);
        expect(beats).toBe(1);
        expect(made).toEqual([]);
        stop();
      } finally {
        restore();
      }
    });

    it("when the worker never beats", async () => {
      const { made, restore } = stubs(true, () => false);
      try {
        let beats = 0;
        const stop = startBeat(() => beats++, "beat.worker.js");
        await vi.advanceTimersByTimeAsync(9_999);
        expect(made.map((w) => [w.address, w.terminated])).toEqual([["blob:beat", false]]);
        expect(beats).toBe(0);
        await vi.advanceTimersByTimeAsync(1 + 250);
        expect(made[0].terminated).toBe(true);
        expect(beats).toBe(1);
        stop();
      } finally {
        restore();
      }
    });
  });

  it("a worker that fails to load gives way to the next way of beating", async () => {
    const { made, restore } = stubs(true, () => false);
    try {
      const stop = startBeat(() => {}, "beat.worker.js");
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
