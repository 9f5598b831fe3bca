import { describe, expect, test } from "vitest";
import { JOB_TIMES_FUNCTION, JobTimes, exposeJobTimes } from "./job-times";

describe("JobTimes", () => {
  test("sums runs and time per part, until a promise settles, also when the work fails", async () => {
    let now = 0;
    const times = new JobTimes(() => now);
    expect(times.time("a", () => ((now += 5), 1))).toBe(1);
    expect(() => times.time("a", () => { now += 5; throw new Error("no"); })).toThrow("no");
    let answer!: (v: number) => void;
    const later = new Promise<number>((resolve) => (answer = resolve));
    // The caller gets the same promise, so it waits no longer than without the count.
    expect(times.time("b", () => later)).toBe(later);
    now += 7;
    answer(2);
    await later;
    await expect(times.time("b", async () => { now += 3; throw new Error("late"); })).rejects.toThrow("late");
    expect(times.snapshot()).toEqual({ a: { runs: 2, ms: 10 }, b: { runs: 2, ms: 10 } });
  });

  test("a snapshot is a copy, and the exposed function gives it as JSON", () => {
    const times = new JobTimes(() => 0);
    times.add("x", 3);
    const copy = times.snapshot();
    times.add("x", 4);
    expect(copy).toEqual({ x: { runs: 1, ms: 3 } });
    const target = {} as Record<string, () => string>;
    exposeJobTimes(target, times);
    expect(JSON.parse(target[JOB_TIMES_FUNCTION]())).toEqual({ x: { runs: 2, ms: 7 } });
  });
});
