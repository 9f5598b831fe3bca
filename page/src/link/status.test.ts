import { describe, expect, it } from "vitest";
import { type CadenceFacts, nudgeKey, reportInterval, reportedScreens, secondsAgo, statusFrom, type StatusFacts } from "./status";

const base: StatusFacts = {
  claimed: true,
  agreementNeeded: false,
  running: false,
  updateNeeded: false,
  permissions: { screen: true, accessibility: true },
  watching: true,
  readingsFresh: true,
  settingsLoaded: true,
  counted: [],
  warnings: [],
};

describe("computeStatus", () => {
  it.each<[string, Partial<StatusFacts>, string, string | null]>([
    ["all fine", {}, "ok", null],
    ["agreement needed", { agreementNeeded: true }, "not_sharing", "agreement needed"],
    ["agreement needed but unclaimed", { agreementNeeded: true, claimed: false }, "ok", null],
    ["agreement needed while running", { agreementNeeded: true, running: true }, "ok", null],
    ["update needed", { updateNeeded: true }, "not_sharing", "update needed"],
    ["update needed while running", { updateNeeded: true, running: true }, "not_sharing", "update needed"],
    ["agreement before update", { agreementNeeded: true, updateNeeded: true }, "not_sharing", "agreement needed"],
    ["no screen permission", { permissions: { screen: false, accessibility: true } }, "not_sharing", "permissions needed"],
    ["no accessibility", { permissions: { screen: true, accessibility: false } }, "not_sharing", "permissions needed"],
    ["phone not watching", { watching: false }, "not_sharing", "waiting for phone"],
    ["not watching while running", { watching: false, running: true }, "ok", null],
    ["stale readings", { readingsFresh: false }, "not_sharing", "checks not ready"],
    ["settings not loaded", { settingsLoaded: false }, "not_sharing", "checks not ready"],
    ["counted while running", { running: true, counted: ["steam", "netflix"], warnings: ["a"] }, "distraction", "steam"],
    ["counted without zelk in", { counted: ["steam"] }, "ok", null],
    ["warning while running: the first", { running: true, warnings: ["twitch", "netflix"] }, "warning", "twitch"],
    [
      "warnings before a zelk in: sorted, five",
      { warnings: ["f", "b", "e", "a", "d", "c"] },
      "warning",
      "a, b, c, d, e",
    ],
    ["counted before a zelk in falls to warnings", { counted: ["x"], warnings: ["y"] }, "warning", "y"],
  ])("%s", (_name, facts, state, reason) => {
    expect(statusFrom({ ...base, ...facts })).toEqual({ state, reason });
  });
});

describe("reportInterval", () => {
  const f: CadenceFacts = { claimed: true, hidden: false, running: true, fine: true, typedAgo: null, activeAgo: null };
  it.each<[string, Partial<CadenceFacts>, number]>([
    ["unclaimed, hidden", { claimed: false, hidden: true, running: true }, 30_000],
    ["unclaimed, visible", { claimed: false, hidden: false }, 5_000],
    ["claimed, no zelk in", { running: false, fine: false, typedAgo: 0 }, 10_000],
    ["claimed, no zelk in, hidden", { running: false, hidden: true }, 10_000],
    ["running, not fine", { fine: false }, 3_000],
    ["running, typed 5 s ago", { typedAgo: 5_000 }, 3_000],
    ["running, typed 5.001 s ago, active now", { typedAgo: 5_001, activeAgo: 0 }, 5_000],
    ["running, fine, active 5 s ago", { activeAgo: 5_000 }, 5_000],
    ["running, fine, active 6 s ago", { activeAgo: 6_000, typedAgo: 60_000 }, 15_000],
    ["running, fine, no times known", {}, 15_000],
  ])("%s → %d", (_name, facts, period) => {
    expect(reportInterval({ ...f, ...facts })).toBe(period);
  });
});

describe("nudge key", () => {
  it.each([
    [
      { state: "ok", reason: null, screens: 1, distractions: 0, zelkInId: null, claimed: true, agreementNeeded: null },
      "ok||1|0||true|",
    ],
    [
      { state: "warning", reason: "steam", screens: 2, distractions: 3, zelkInId: "z1", claimed: true, agreementNeeded: false },
      "warning|steam|2|3|z1|true|false",
    ],
    [
      { state: "not_sharing", reason: "agreement needed", screens: 1, distractions: 0, zelkInId: null, claimed: false, agreementNeeded: true },
      "not_sharing|agreement needed|1|0||false|true",
    ],
  ])("%j → %s", (parts, key) => {
    expect(nudgeKey(parts)).toBe(key);
  });
});

describe("small report values", () => {
  it.each([
    [null, 1],
    [0, 1],
    [1, 1],
    [2, 2],
    [3, 2],
  ])("screens %s → %d", (count, reported) => {
    expect(reportedScreens(count)).toBe(reported);
  });

  it.each([
    [10_000, 9_400, 1],
    [10_000, 9_600, 0],
    [10_000, 12_000, 0],
    [10_000, 0, 10],
  ])("now %d, then %d → %d s", (now, then, s) => {
    expect(secondsAgo(now, then)).toBe(s);
  });
});
