import { describe, expect, it } from "vitest";
import { pageAlert, type PageAlert } from "./alert";
import {
  agreeViewModel,
  bannerModel,
  barModel,
  factsOf,
  linkViewModel,
  runningViewModel,
  videoModel,
  type BarModel,
  type Fact,
} from "./model";
import { blankViewState, type ViewState } from "./state";
import { clock, duration } from "./texts";

const NOW = 1_800_000_000_000;

function linked(more: Partial<ViewState> = {}): ViewState {
  return {
    ...blankViewState(NOW),
    link: { createdAt: NOW - 60_000, expiresInSeconds: 600, storedClaimed: true },
    claimed: true,
    heard: true,
    ...more,
  };
}
function running(more: Partial<ViewState> = {}): ViewState {
  return linked({ zelkIn: { id: "z1", endsAt: NOW + 3_600_000 }, ...more });
}

describe("small texts", () => {
  it.each([
    [0, "0 seconds"],
    [1, "1 second"],
    [2, "2 seconds"],
  ])("duration(%i)", (n, want) => expect(duration(n)).toBe(want));
  it.each([
    [0, "0:00"],
    [59, "0:59"],
    [61, "1:01"],
    [5400, "90:00"],
    [-3, "0:00"],
  ])("clock(%i)", (n, want) => expect(clock(n)).toBe(want));
});

describe("bar status", () => {
  const text = (t: string, classes = ""): BarModel => ({ classes, content: { kind: "text", text: t } });
  const cases: Array<[string, ViewState, BarModel]> = [
    ["stopped", linked({ stopped: true }), text("Stopped")],
    ["no link", blankViewState(NOW), text("Not linked yet")],
    ["an unclaimed code", linked({ claimed: false, link: { createdAt: NOW, expiresInSeconds: 600, storedClaimed: false } }), text("Not linked yet")],
    ["a stored claim not yet heard", linked({ claimed: false, heard: false }), text("Linking…")],
    [
      "a stored claim after a reply said unclaimed",
      linked({ claimed: false, heard: true }),
      text("Not linked yet"),
    ],
    [
      "a warning during a zelk in",
      running({ warnings: [{ key: "netflix", since: NOW - 2_000 }] }),
      text("Close it now · 3 s", "pill pill-red"),
    ],
    [
      "a warning past its time shows 0",
      running({ warnings: [{ key: "netflix", since: NOW - 20_000 }] }),
      text("Close it now · 0 s", "pill pill-red"),
    ],
    ["the checks stopped", running({ checksStoppedSince: NOW - 1_000 }), text("Checks stopped · 9 s", "pill pill-red")],
    ["offline", running({ offlineSince: NOW - 50_000 }), text("No internet · 10 s", "pill pill-warn")],
    [
      "zelked in, 90 minutes on the backend's clock",
      // The laptop clock runs 2 minutes behind the backend's.
      linked({ serverNow: NOW + 120_000, zelkIn: { id: "z", endsAt: NOW + 120_000 + 5_400_000 } }),
      { classes: "pill", content: { kind: "zelked-in", text: "Zelked in · 90:00 left" } },
    ],
    [
      "zelked in, seconds rounded up",
      linked({ zelkIn: { id: "z", endsAt: NOW + 61_200 } }),
      { classes: "pill", content: { kind: "zelked-in", text: "Zelked in · 1:02 left" } },
    ],
    [
      "a counted name keeps the plain countdown",
      running({ counted: [{ key: "steam", since: NOW }], zelkIn: { id: "z", endsAt: NOW + 600_000 } }),
      { classes: "pill", content: { kind: "zelked-in", text: "Zelked in · 10:00 left" } },
    ],
    [
      "a warning with no zelk in is not a countdown",
      linked({ username: "sam", warnings: [{ key: "netflix", since: NOW }] }),
      { classes: "", content: { kind: "linked", name: "sam", tiles: false } },
    ],
    ["no user name", linked(), { classes: "", content: { kind: "linked", name: null, tiles: false } }],
    [
      "a user name holding a listed word is drawn as tiles",
      linked({ username: "Netflix Fan", blocklist: ["netflix", "steam"] }),
      { classes: "", content: { kind: "linked", name: "Netflix Fan", tiles: true } },
    ],
    [
      "a listed word inside another word is no match",
      linked({ username: "steamboat", blocklist: ["steam"] }),
      { classes: "", content: { kind: "linked", name: "steamboat", tiles: false } },
    ],
  ];
  it.each(cases)("%s", (_name, state, want) => {
    expect(barModel(state, pageAlert(state))).toEqual(want);
  });
});

describe("banner", () => {
  const cases: Array<[string, PageAlert, boolean, string, string[], string]> = [
    [
      "a warning during a zelk in",
      { kind: "warning", key: "netflix", left: 4 },
      true,
      "note-red",
      ["tiles:netflix", "is open on this laptop"],
      "Distraction detected: close it and zelk back in within 4 seconds or fail.",
    ],
    [
      "a warning with one second",
      { kind: "warning", key: "netflix", left: 1 },
      true,
      "note-red",
      ["tiles:netflix", "is open on this laptop"],
      "Distraction detected: close it and zelk back in within 1 second or fail.",
    ],
    [
      "a warning before the zelk in",
      { kind: "warning", key: "netflix", left: 4 },
      false,
      "note-red",
      ["tiles:netflix", "is open on this laptop"],
      "Close it before you start your zelk in.",
    ],
    [
      "counted",
      { kind: "counted", key: "steam" },
      true,
      "note-red",
      ["tiles:steam", "counted as a distraction"],
      "Close it now. It can count again if it comes back after you close it.",
    ],
    [
      "the checks stopped",
      { kind: "sharing", left: 7 },
      true,
      "note-red",
      ["The checks stopped"],
      "They are starting again. If they are not back within 7 seconds it counts as a distraction.",
    ],
    [
      "the checks stopped and counted",
      { kind: "sharing-counted" },
      true,
      "note-red",
      ["The checks stopped: counted as a distraction"],
      "Quit Zelk In from the icon by the clock and open it again.",
    ],
    [
      "offline with 6 s left",
      { kind: "offline", left: 6 },
      true,
      "note-warn",
      ["No internet connection"],
      "Reconnect within 6 s or it counts as a distraction. The checks carry on meanwhile; your phone shows this too.",
    ],
    [
      "offline with 5 s left",
      { kind: "offline", left: 5 },
      true,
      "note-warn",
      ["No internet connection"],
      "Distraction detected: reconnect and zelk back in within 5 seconds or fail.",
    ],
    [
      "offline with 1 s left",
      { kind: "offline", left: 1 },
      true,
      "note-warn",
      ["No internet connection"],
      "Distraction detected: reconnect and zelk back in within 1 second or fail.",
    ],
    [
      "offline counted",
      { kind: "offline-counted" },
      true,
      "note-warn",
      ["Disconnected for over a minute"],
      "This counts as a distraction. Reconnect to the internet now.",
    ],
    ["back", { kind: "back" }, true, "note-green", ["Reconnected"], "The connection is back."],
  ];
  it.each(cases)("%s", (_name, alert, isRunning, colour, title, text) => {
    const m = bannerModel(alert, isRunning);
    expect(m.colour).toBe(colour);
    expect(m.title.map((p) => ("tiles" in p ? `tiles:${p.tiles}` : p.text))).toEqual(title);
    expect(m.text).toBe(text);
  });

  it("keys the title by kind, name and parts, not by the seconds left", () => {
    const a = bannerModel({ kind: "warning", key: "netflix", left: 4 }, true);
    const b = bannerModel({ kind: "warning", key: "netflix", left: 3 }, true);
    const c = bannerModel({ kind: "warning", key: "steam", left: 3 }, true);
    const d = bannerModel({ kind: "counted", key: "netflix" }, true);
    expect(a.titleKey).toBe(b.titleKey);
    expect(new Set([a.titleKey, c.titleKey, d.titleKey]).size).toBe(3);
  });
});

describe("link view", () => {
  const code = (createdAgoMs: number, lifetime = 600): Partial<ViewState> => ({
    claimed: false,
    heard: false,
    link: { createdAt: NOW - createdAgoMs, expiresInSeconds: lifetime, storedClaimed: false },
  });
  const cases: Array<[string, Partial<ViewState>, Partial<ReturnType<typeof linkViewModel>>]> = [
    ["a fresh code", code(0), { title: "Link this laptop", qrShows: true, expiry: "A new code appears in 10 minutes." }],
    ["minutes round up", code(30_000), { expiry: "A new code appears in 10 minutes." }],
    ["the last minute is singular", code(540_001), { expiry: "A new code appears in 1 minute." }],
    ["a code past its lifetime shows 0", code(700_000), { expiry: "A new code appears in 0 minutes." }],
    [
      "linking a restored claim hides the code",
      { claimed: false, heard: false, link: { createdAt: NOW, expiresInSeconds: 600, storedClaimed: true } },
      { title: "Linking this laptop…", qrShows: false, expiry: "" },
    ],
    [
      "making a code",
      { link: null, making: true },
      { qrShows: false, message: "Making a code…", messageClass: "muted" },
    ],
    [
      "the link message comes first, in red",
      { link: null, making: true, linkMessage: "Couldn’t make a code: boom Trying again…" },
      { message: "Couldn’t make a code: boom Trying again…", messageClass: "message" },
    ],
    [
      "offline",
      { ...code(0), offlineSince: NOW - 1_000 },
      { message: "No connection to Zelk In. Trying again…", messageClass: "message" },
    ],
    [
      "a failed report before any reply",
      { ...code(0), lastReportError: "Could not reach the Zelk In server. Check your internet connection." },
      { message: "No connection to Zelk In. Trying again…", messageClass: "message" },
    ],
    [
      "a failed report after a reply: no message but still red",
      { ...code(0), heard: true, lastReportError: "boom" },
      { message: "", messageClass: "message" },
    ],
    ["nothing to say", code(0), { message: "", messageClass: "muted" }],
  ];
  it.each(cases)("%s", (_name, more, want) => {
    expect(linkViewModel({ ...blankViewState(NOW), ...more })).toMatchObject(want);
  });
});

describe("agree view", () => {
  const agreement = (termsUrl: string, privacyUrl: string) => linked({ agreement: { needed: true, termsUrl, privacyUrl } });
  it("hides both links and says the documents are missing when both addresses are empty", () => {
    expect(agreeViewModel(agreement("", ""), true)).toMatchObject({ termsUrl: "", privacyUrl: "", docsMissing: true });
  });
  it("shows whichever address exists", () => {
    expect(agreeViewModel(agreement("https://zelk.in/terms", ""), true)).toMatchObject({
      termsUrl: "https://zelk.in/terms",
      privacyUrl: "",
      docsMissing: false,
    });
  });
  it.each([
    [false, false, true, "Agree and continue"],
    [true, false, false, "Agree and continue"],
    [true, true, true, "Saving…"],
    [false, true, true, "Saving…"],
  ])("ticked %s, saving %s: disabled %s, %s", (ticked, saving, disabled, text) => {
    const m = agreeViewModel({ ...agreement("", ""), agreeSaving: saving }, ticked);
    expect(m.buttonDisabled).toBe(disabled);
    expect(m.buttonText).toBe(text);
  });
});

describe("running view", () => {
  const status = (state: string, reason: string | null) => ({ status: { state, reason } });
  const SUB_RUNNING = "You can close this window: Zelk In stays by the clock.";
  const SUB_READY = "Start it on your phone. You can close this window: Zelk In stays by the clock.";
  const cases: Array<[string, ViewState, string, string]> = [
    [
      "permissions needed, also during a zelk in",
      running({ ...status("not_sharing", "permissions needed"), permissions: { screen: false, accessibility: true } }),
      "Allow Zelk In on this Mac",
      "Zelk In needs two permissions to check this Mac during a zelk in: Screen Recording (your windows and screen) and Accessibility (the web address in your browser). Press each button, allow Zelk In, then come back here.",
    ],
    [
      "update needed with a download",
      linked({ ...status("not_sharing", "update needed"), appUrl: "https://zelk.in/app" }),
      "Update Zelk In",
      "This copy is too old to zelk in with. Download the new one below.",
    ],
    [
      "update needed without a download",
      linked(status("not_sharing", "update needed")),
      "Update Zelk In",
      "This copy is too old to zelk in with. Download the new one from where you got it.",
    ],
    [
      "waiting for the phone",
      linked(status("not_sharing", "waiting for phone")),
      "Linked",
      "Open a zelk in on your phone to carry on. Nothing on this laptop is being read right now.",
    ],
    ["running, all clear", running(status("ok", null)), "All clear", SUB_RUNNING],
    ["running, reconnected", running({ ...status("ok", null), reconnectedAt: NOW - 1_000 }), "All clear", SUB_RUNNING],
    [
      "running with a warning",
      running({ ...status("warning", "netflix"), warnings: [{ key: "netflix", since: NOW }] }),
      "Close it now",
      SUB_RUNNING,
    ],
    ["running, counted", running({ counted: [{ key: "a", since: NOW }] }), "Distraction counted", SUB_RUNNING],
    ["running, checks stopped", running({ checksStoppedSince: NOW }), "The checks stopped", SUB_RUNNING],
    [
      "running, checks stopped and counted",
      running({ checksStoppedSince: NOW - 60_000 }),
      "The checks stopped",
      SUB_RUNNING,
    ],
    ["running, offline", running({ offlineSince: NOW }), "No internet connection", SUB_RUNNING],
    ["running, offline counted", running({ offlineSince: NOW - 120_000 }), "No internet connection", SUB_RUNNING],
    [
      "running while an update is needed",
      running({ ...status("not_sharing", "update needed") }),
      "All clear",
      SUB_RUNNING,
    ],
    ["a warning before the zelk in", linked(status("warning", "netflix")), "Close it first", SUB_READY],
    ["ready", linked(status("ok", null)), "Ready for your zelk in", SUB_READY],
    ["checks not ready", linked(status("not_sharing", "checks not ready")), "Ready for your zelk in", SUB_READY],
  ];
  it.each(cases)("%s", (_name, state, big, sub) => {
    const m = runningViewModel(state, pageAlert(state));
    expect(m.big).toBe(big);
    expect(m.sub).toBe(sub);
  });

  it("asks only for the missing permissions", () => {
    const m = runningViewModel(
      linked({ ...status("not_sharing", "permissions needed"), permissions: { screen: true, accessibility: false } }),
      null,
    );
    expect(m).toMatchObject({ permissionsShow: true, askScreen: false, askAccessibility: true });
    expect(runningViewModel(linked(status("ok", null)), null).permissionsShow).toBe(false);
  });

  it("offers the download only when an update is needed and there is an address", () => {
    const url = "https://zelk.in/app";
    expect(runningViewModel(linked({ ...status("not_sharing", "update needed"), appUrl: url }), null).updateUrl).toBe(url);
    expect(runningViewModel(linked(status("not_sharing", "update needed")), null).updateUrl).toBe("");
    expect(runningViewModel(linked({ ...status("ok", null), appUrl: url }), null).updateUrl).toBe("");
  });
});

describe("facts", () => {
  const f = (kind: Fact["kind"], text: string): Fact => ({ kind, text });
  const ready = { settingsLoaded: true, readingsFresh: true, screenCount: 1, reportSucceeded: true };
  const cases: Array<[string, ViewState, Fact[]]> = [
    [
      "just started",
      linked(),
      [f("wait", "Getting the checks ready"), f("wait", "Connecting"), f("wait", "Getting the distraction list")],
    ],
    [
      "waiting for the phone is idle",
      linked({ ...ready, status: { state: "not_sharing", reason: "waiting for phone" } }),
      [f("wait", "Not reading anything"), f("ok", "Connected")],
    ],
    [
      "permissions needed is idle even during a zelk in",
      running({ ...ready, distractions: 0, status: { state: "not_sharing", reason: "permissions needed" } }),
      [f("wait", "Not reading anything"), f("ok", "Connected"), f("ok", "0 distractions")],
    ],
    [
      "ready before a zelk in",
      linked({ ...ready, status: { state: "ok", reason: null } }),
      [f("ok", "Screen covered"), f("ok", "Connected"), f("ok", "Checks ready")],
    ],
    [
      "two screens",
      linked({ ...ready, screenCount: 2, status: { state: "ok", reason: null } }),
      [f("ok", "2 screens covered"), f("ok", "Connected"), f("ok", "Checks ready")],
    ],
    [
      "readings went stale after one had finished",
      linked({ ...ready, readingsFresh: false, computerReadDone: true, status: { state: "ok", reason: null } }),
      [f("bad", "The checks stopped"), f("ok", "Connected"), f("ok", "Checks ready")],
    ],
    [
      "offline",
      linked({ ...ready, offlineSince: NOW, status: { state: "ok", reason: null } }),
      [f("ok", "Screen covered"), f("bad", "No connection"), f("ok", "Checks ready")],
    ],
    [
      "a zelk in with one distraction and study sites, keys not separate, a storage error",
      running({
        ...ready,
        status: { state: "ok", reason: null },
        distractions: 1,
        studySites: ["khanacademy.org", "wikipedia.org"],
        keysSeparate: false,
        snapshotError: "Couldn’t keep a snapshot (is the laptop’s storage full?): disk full",
      }),
      [
        f("ok", "Screen covered"),
        f("ok", "Connected"),
        f("bad", "1 distraction"),
        f("wait", "For study: khanacademy.org, wikipedia.org. This zelk in counts once it is reviewed"),
        f("wait", "Key presses can’t be told from the mouse on this laptop"),
        f("bad", "Couldn’t keep a snapshot (is the laptop’s storage full?): disk full"),
      ],
    ],
    [
      "a zelk in whose counts are not its own yet",
      running({ ...ready, status: { state: "ok", reason: null }, distractions: null, lastReportError: "boom" }),
      [f("ok", "Screen covered"), f("bad", "No connection"), f("ok", "Checks ready")],
    ],
    [
      "a storage error outside a zelk in is not listed",
      linked({ ...ready, status: { state: "ok", reason: null }, snapshotError: "boom" }),
      [f("ok", "Screen covered"), f("ok", "Connected"), f("ok", "Checks ready")],
    ],
  ];
  it.each(cases)("%s", (_name, state, want) => {
    expect(factsOf(state, state.zelkIn !== null)).toEqual(want);
  });
});

describe("video dialog", () => {
  const prompt = (note: string | null, cancelling = false, stopped = false) =>
    videoModel({ ...running(), stopped, video: { promptFor: "z1", note, cancelling } });
  it.each([
    ["no prompt", videoModel(running()), { shows: false }],
    ["a prompt", prompt(null), { shows: true, note: "", cancelShows: true, buttonsDisabled: false }],
    ["cancelling", prompt("Cancelling the zelk in…", true), { note: "Cancelling the zelk in…", buttonsDisabled: true }],
    ["cancelled", prompt("Zelk in cancelled. Your phone shows it now."), { cancelShows: false }],
    ["cancel failed", prompt("Couldn’t cancel the zelk in: boom"), { cancelShows: true, buttonsDisabled: false }],
    ["stopped hides it", prompt(null, false, true), { shows: false }],
  ])("%s", (_name, m, want) => expect(m).toMatchObject(want));
});
