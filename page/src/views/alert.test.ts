import { describe, expect, it } from "vitest";
import { pageAlert, wantsOnTop, type PageAlert } from "./alert";
import { blankViewState, type ViewState } from "./state";

const NOW = 1_800_000_000_000;

// A claimed link; `running` adds a zelk in ending in an hour.
function claimed(running: boolean, more: Partial<ViewState> = {}): ViewState {
  return {
    ...blankViewState(NOW),
    link: { createdAt: NOW - 60_000, expiresInSeconds: 600, storedClaimed: true },
    claimed: true,
    heard: true,
    zelkIn: running ? { id: "z1", endsAt: NOW + 3_600_000 } : null,
    ...more,
  };
}

describe("pageAlert", () => {
  const cases: Array<[string, ViewState, PageAlert | null]> = [
    ["nothing to do", claimed(true), null],
    ["stopped shows none", claimed(true, { stopped: true, warnings: [{ key: "netflix", since: NOW }] }), null],
    [
      "an unclaimed link shows none, even with warnings",
      claimed(false, { claimed: false, warnings: [{ key: "netflix", since: NOW }] }),
      null,
    ],
    ["no link shows none", { ...blankViewState(NOW), claimed: true, warnings: [{ key: "x", since: NOW }] }, null],
    [
      "a warning counts down without a zelk in too",
      claimed(false, { warnings: [{ key: "netflix", since: NOW - 1_200 }] }),
      { kind: "warning", key: "netflix", left: 4 },
    ],
    [
      "the earliest warning is shown",
      claimed(true, { warnings: [{ key: "steam", since: NOW - 500 }, { key: "netflix", since: NOW - 3_000 }] }),
      { kind: "warning", key: "netflix", left: 2 },
    ],
    [
      "a warning past its time but not settled shows 0",
      claimed(true, { warnings: [{ key: "netflix", since: NOW - 9_000 }] }),
      { kind: "warning", key: "netflix", left: 0 },
    ],
    [
      "a warning beats a counted name",
      claimed(true, { warnings: [{ key: "a", since: NOW }], counted: [{ key: "b", since: NOW - 10 }] }),
      { kind: "warning", key: "a", left: 5 },
    ],
    [
      "counted, earliest first, while a zelk in runs",
      claimed(true, { counted: [{ key: "steam", since: NOW - 10 }, { key: "netflix", since: NOW - 20 }] }),
      { kind: "counted", key: "netflix" },
    ],
    ["counted without a zelk in shows none", claimed(false, { counted: [{ key: "steam", since: NOW }] }), null],
    [
      "the checks stopped, counting down",
      claimed(true, { checksStoppedSince: NOW - 2_500 }),
      { kind: "sharing", left: 8 },
    ],
    [
      "the checks stopped and counted early",
      claimed(true, { checksStoppedSince: NOW - 2_500, checksStoppedCounted: true }),
      { kind: "sharing-counted" },
    ],
    ["the checks stopped past their time", claimed(true, { checksStoppedSince: NOW - 10_000 }), { kind: "sharing-counted" }],
    [
      "the reshare time comes from the settings",
      claimed(true, { checksStoppedSince: NOW - 10_000, reshareSeconds: 30 }),
      { kind: "sharing", left: 20 },
    ],
    ["checks stopped without a zelk in shows none", claimed(false, { checksStoppedSince: NOW - 2_000 }), null],
    ["offline with 6 s left", claimed(true, { offlineSince: NOW - 54_000 }), { kind: "offline", left: 6 }],
    ["offline rounds up", claimed(true, { offlineSince: NOW - 54_500 }), { kind: "offline", left: 6 }],
    ["offline past the grace time", claimed(true, { offlineSince: NOW - 60_000 }), { kind: "offline-counted" }],
    ["offline without a zelk in shows none", claimed(false, { offlineSince: NOW - 1_000 }), null],
    ["back within 8 s", claimed(true, { reconnectedAt: NOW - 7_999 }), { kind: "back" }],
    ["back is over after 8 s", claimed(true, { reconnectedAt: NOW - 8_000 }), null],
    ["back needs a zelk in", claimed(false, { reconnectedAt: NOW - 1_000 }), null],
    [
      "a zelk in that ended on the backend's clock no longer runs",
      claimed(true, { serverNow: NOW + 3_600_000, counted: [{ key: "steam", since: NOW }] }),
      null,
    ],
  ];
  it.each(cases)("%s", (_name, state, want) => {
    expect(pageAlert(state)).toEqual(want);
  });
});

describe("wantsOnTop", () => {
  const cases: Array<[string, ViewState, boolean]> = [
    ["a warning during a zelk in", claimed(true, { warnings: [{ key: "a", since: NOW }] }), true],
    ["the checks stopped during a zelk in", claimed(true, { checksStoppedSince: NOW }), true],
    ["a warning without a zelk in", claimed(false, { warnings: [{ key: "a", since: NOW }] }), false],
    ["a counted name alone", claimed(true, { counted: [{ key: "a", since: NOW }] }), false],
    ["offline", claimed(true, { offlineSince: NOW }), false],
    ["nothing", claimed(true), false],
  ];
  it.each(cases)("%s", (_name, state, want) => {
    expect(wantsOnTop(state, pageAlert(state))).toBe(want);
  });
});
