import { describe, expect, it, vi } from "vitest";
import { ActivityCheck, ActivityTimes } from "./activity";
import type { IdleTimes } from "../types";

// One reading: its time (s), the idle seconds, the video site in front, the last screen change (s).
interface Row {
  t: number;
  any: number | null;
  key?: number | null;
  separate?: boolean;
  video?: boolean;
  changeAt?: number;
  running?: boolean;
  // Expected after the reading.
  resume: boolean;
  active: number | null;
  typed?: number | null;
}

function idle(r: Row): IdleTimes {
  const separate = r.separate ?? true;
  const key = r.key === undefined ? r.any : r.key;
  return { key: separate ? key : null, mouse: r.any, any: r.any, separate };
}

function play(rows: Row[]): void {
  const a = new ActivityTimes();
  rows.forEach((r, i) => {
    const resume = a.step({
      t: r.t * 1000,
      idle: idle(r),
      frontIsVideoSite: r.video ?? false,
      lastChangeAt: (r.changeAt ?? -100) * 1000,
      zelkInRunning: r.running ?? true,
    });
    const at = `reading ${i} at ${r.t} s`;
    expect(resume, at).toBe(r.resume);
    expect(a.lastActiveAt, at).toBe(r.active === null ? null : r.active * 1000);
    if (r.typed !== undefined) expect(a.lastTypedAt, at).toBe(r.typed === null ? null : r.typed * 1000);
  });
}

describe("evaluateActivity over a run of readings", () => {
  const cases: [string, Row[]][] = [
    ["the first typing time during a zelk in is a resume, the first activity time alone is not", [
      { t: 100, any: 2, key: 2, resume: true, active: 98, typed: 98 },
    ]],
    ["the first activity time never is, even during a zelk in (keys not told apart)", [
      { t: 100, any: 2, separate: false, resume: false, active: 98, typed: null },
    ]],
    ["before a zelk in nothing is a resume, but the times move", [
      { t: 100, any: 1, running: false, resume: false, active: 99, typed: 99 },
      { t: 130, any: 0, running: false, resume: false, active: 130, typed: 130 },
    ]],
    ["a key after 15 s without input is a resume", [
      { t: 100, any: 0, running: false, resume: false, active: 100, typed: 100 },
      { t: 115, any: 15, resume: false, active: 100, typed: 100 },
      { t: 116, any: 0, resume: true, active: 116, typed: 116 },
    ]],
    ["a key after 3 s without input is not", [
      { t: 100, any: 0, running: false, resume: false, active: 100, typed: 100 },
      { t: 103, any: 0, resume: false, active: 103, typed: 103 },
    ]],
    ["a key after 7 s is a resume of typing", [
      { t: 100, any: 0, running: false, resume: false, active: 100, typed: 100 },
      { t: 107, any: 0, resume: true, active: 107, typed: 107 },
    ]],
    ["a mouse move after 7 s is not: the activity time needs 10 s", [
      { t: 100, any: 0, running: false, resume: false, active: 100, typed: 100 },
      { t: 107, any: 0, key: 7, resume: false, active: 107, typed: 100 },
    ]],
    ["a mouse move after 12 s is", [
      { t: 100, any: 0, running: false, resume: false, active: 100, typed: 100 },
      { t: 112, any: 0, key: 12, resume: true, active: 112, typed: 100 },
    ]],
    ["a moving video in front keeps the activity time at the reading time", [
      { t: 100, any: 0, running: false, resume: false, active: 100 },
      { t: 120, any: 20, video: true, changeAt: 119, resume: true, active: 120 },
      { t: 121, any: 21, video: true, changeAt: 121, resume: false, active: 121 },
    ]],
    ["a paused video (no change for 3 s) falls back to the idle time", [
      { t: 100, any: 0, running: false, resume: false, active: 100 },
      { t: 101, any: 1, video: true, changeAt: 101, resume: false, active: 101 },
      { t: 104, any: 4, video: true, changeAt: 101, resume: false, active: 101 },
    ]],
    ["screen change without the video site in front is no activity", [
      { t: 100, any: 0, running: false, resume: false, active: 100 },
      { t: 120, any: 20, changeAt: 120, resume: false, active: 100 },
    ]],
    ["keys not told apart never move the typing time; only activity can resume", [
      { t: 100, any: 0, separate: false, running: false, resume: false, active: 100, typed: null },
      { t: 107, any: 0, separate: false, resume: false, active: 107, typed: null },
      { t: 120, any: 0, separate: false, resume: true, active: 120, typed: null },
    ]],
    ["the times never move back", [
      { t: 100, any: 0, running: false, resume: false, active: 100, typed: 100 },
      { t: 101, any: 5, key: 5, resume: false, active: 100, typed: 100 },
    ]],
    ["no idle time known leaves the activity time alone", [
      { t: 100, any: null, key: null, resume: false, active: null, typed: null },
    ]],
  ];
  it.each(cases)("%s", (_name, rows) => play(rows));
});

describe("a resume", () => {
  it("asks for a report and nudges the phone once the turn that carries it has ended", async () => {
    let endTurn = () => {};
    const events: string[] = [];
    const reading = { apps: [], windows: [], me: "", idle: { key: 20, mouse: 20, any: 20, separate: true } };
    const check = new ActivityCheck({
      lastReading: () => reading,
      lastChangeAt: () => 0,
      zelkInRunning: () => true,
      requestReport: () => {
        events.push("report");
        return new Promise<void>((resolve) => (endTurn = resolve));
      },
      nudgePhone: () => events.push("nudge"),
    });
    check.evaluateActivity(100_000);
    expect(events).toEqual(["report"]);
    // Back after 20 s: a key press now.
    reading.idle = { key: 0, mouse: 0, any: 0, separate: true };
    check.evaluateActivity(101_000);
    expect(events).toEqual(["report", "report"]);
    endTurn();
    await vi.waitFor(() => expect(events).toEqual(["report", "report", "nudge"]));
    expect(check.lastTypedAt()).toBe(101_000);
    expect(check.lastActiveAt()).toBe(101_000);
  });
});
