import { describe, expect, it } from "vitest";
import { ChecksStopped, type ChecksStoppedFacts } from "./checks-stopped";

// One second of the periodic job; `count` is what the step answers.
type Second = Partial<ChecksStoppedFacts> & { at: number; count?: boolean; since?: number | null; counted?: boolean };

// The checks were ready once since the zelk in began unless `fromStart`.
function run(seconds: Second[], reshareSeconds: number | undefined = undefined, fromStart = false): void {
  const c = new ChecksStopped();
  if (!fromStart) {
    c.step({ now: -1000, ready: true, zelkInRunning: true, claimedLink: true, chainCurrent: true, reshareSeconds });
  }
  for (const s of seconds) {
    const counts = c.step({
      now: s.at * 1000, ready: false, zelkInRunning: true, claimedLink: true, chainCurrent: true, reshareSeconds, ...s,
    });
    expect(counts, `at ${s.at} s`).toBe(s.count ?? false);
    if (s.since !== undefined) expect(c.since, `since at ${s.at} s`).toBe(s.since === null ? null : s.since * 1000);
    if (s.counted !== undefined) expect(c.counted, `counted at ${s.at} s`).toBe(s.counted);
  }
}

describe("the checks-stopped step", () => {
  it("with reshare 0 counts at the first second the checks are not ready", () => {
    run([{ at: 5, count: true, since: 5, counted: true }], 0);
  });

  it("with the default counts after 10 s, once however long the stop lasts", () => {
    run([
      { at: 1, since: 1 },
      { at: 10.9 },
      { at: 11, count: true, counted: true },
      ...Array.from({ length: 100 }, (_, i) => ({ at: 12 + i, since: 1 })),
    ]);
  });

  it("a new stop after the checks were ready again counts again", () => {
    run([
      { at: 0 },
      { at: 10, count: true },
      { at: 11, ready: true, since: null, counted: false },
      { at: 12, since: 12 },
      { at: 22, count: true },
    ]);
  });

  it("an unclaimed link never counts and leaves the stop as it is", () => {
    run([
      { at: 0, claimedLink: false, since: null },
      { at: 30, claimedLink: false, since: null },
      { at: 31, since: 31 },
      { at: 35, claimedLink: false, since: 31 },
      { at: 41, count: true },
      { at: 42, claimedLink: false, since: 31, counted: true },
    ]);
  });

  it("waits for the running zelk in's chain, then counts at once", () => {
    run([
      { at: 0, chainCurrent: false },
      { at: 20, chainCurrent: false, counted: false },
      { at: 21, count: true },
    ]);
  });

  it("no zelk in running clears the stop", () => {
    run([
      { at: 0 },
      { at: 10, count: true },
      { at: 11, zelkInRunning: false, since: null, counted: false },
    ]);
  });

  it("at the start of a zelk in the checks get 10 s to become ready before a stop begins", () => {
    run([
      { at: 0, since: null },
      { at: 9.9, since: null },
      { at: 10, since: 10 },
      { at: 20, count: true },
    ], undefined, true);
    run([
      { at: 0, since: null },
      { at: 2, ready: true },
      { at: 3, since: 3 },
      { at: 13, count: true },
    ], undefined, true);
  });

  it("a new zelk in may count again though its stop goes on", () => {
    const c = new ChecksStopped();
    const facts = { ready: false, zelkInRunning: true, claimedLink: true, chainCurrent: true, reshareSeconds: 10 };
    expect(c.step({ ...facts, ready: true, now: 0 })).toBe(false);
    expect(c.step({ ...facts, now: 1000 })).toBe(false);
    expect(c.step({ ...facts, now: 11_000 })).toBe(true);
    c.zelkInStarted();
    // Getting ready again first; then the stop that went on counts for this zelk in too.
    expect(c.step({ ...facts, now: 12_000 })).toBe(false);
    expect(c.step({ ...facts, now: 22_000 })).toBe(true);
  });
});
