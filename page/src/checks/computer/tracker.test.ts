import { describe, expect, it } from "vitest";
import { WarningTracker } from "./tracker";

const keys = (items: { key: string }[]) => items.map((i) => i.key);

describe("WarningTracker", () => {
  it("found adds a warning once; a second find keeps the first time", () => {
    const t = new WarningTracker();
    t.found("a", 100);
    t.found("a", 200);
    expect(t.list()).toEqual([{ key: "a", phase: "warning", since: 100 }]);
  });

  it("list sorts by since and keeps map order for equal times", () => {
    const t = new WarningTracker();
    t.found("late", 300);
    t.found("b", 100);
    t.found("a", 100);
    expect(keys(t.list())).toEqual(["b", "a", "late"]);
  });

  it("count replaces an item in place; a removed key comes back last", () => {
    const t = new WarningTracker();
    t.found("a", 100);
    t.found("b", 100);
    t.count("a", 100);
    expect(keys(t.list())).toEqual(["a", "b"]);
    t.gone("a");
    t.found("a", 100);
    expect(keys(t.list())).toEqual(["b", "a"]);
  });

  it("due returns warnings at least the warning time old, never counted items", () => {
    const t = new WarningTracker();
    t.found("old", 0);
    t.found("new", 1);
    t.count("c", 0);
    expect(keys(t.due(5000, 5000))).toEqual(["old"]);
    expect(keys(t.due(4999, 5000))).toEqual([]);
  });

  it.each([
    // [label, still found, running, now, result, item after, used after]
    ["found while running counts, since kept", true, true, 9000, "counted", { phase: "counted", since: 1000 }, 0],
    ["found before a zelk in restarts", true, false, 9000, "still_warning", { phase: "warning", since: 9000 }, 0],
    ["gone after 2 s while running uses allowance", false, true, 3000, "cleared", undefined, 1],
    ["gone within 2 s uses none", false, true, 2999, "cleared", undefined, 0],
    ["gone before a zelk in uses none", false, false, 9000, "cleared", undefined, 0],
  ] as const)("settle: %s", (_label, still, running, now, result, after, used) => {
    const t = new WarningTracker();
    t.found("a", 1000);
    expect(t.settle("a", still, running, now)).toBe(result);
    const item = t.items.get("a");
    expect(item && { phase: item.phase, since: item.since }).toEqual(after);
    expect(t.used).toBe(used);
  });

  it("settle leaves counted and unknown keys alone", () => {
    const t = new WarningTracker();
    t.count("c", 5);
    expect(t.settle("c", false, true, 10_000)).toBe("cleared");
    expect(t.settle("x", true, true, 10_000)).toBe("cleared");
    expect(t.list()).toEqual([{ key: "c", phase: "counted", since: 5 }]);
  });

  it("gone removes only counted items; clear keeps used", () => {
    const t = new WarningTracker();
    t.found("w", 0);
    t.count("c", 0);
    t.gone("w");
    t.gone("c");
    expect(keys(t.warnings())).toEqual(["w"]);
    expect(t.counted()).toEqual([]);
    t.used = 2;
    t.clear();
    expect(t.list()).toEqual([]);
    expect(t.has("w")).toBe(false);
    expect(t.used).toBe(2);
  });
});
