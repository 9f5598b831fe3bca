// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChainView } from "./parts";
import type { BuiltReport } from "./report";
import { blankChecks, testPage, useChecks, type TestPage } from "./test-page";
import { BackendError, UNREACHABLE_TEXT } from "./backend";
import { FakeBackend, NoAnswer, Refusal } from "./fake-backend";
import { LINK_STORAGE_KEY, UNLINKED_TEXT } from "./link";
import { linkState, reportState, resetLinkStateForTests, settingsState, zelkInState, type CurrentLink } from "./state";

const link = (over: Partial<CurrentLink> = {}): CurrentLink => ({
  id: "link-1",
  code: "abcdef",
  secret: "sec",
  createdAt: Date.now(),
  expiresInSeconds: 600,
  claimed: false,
  username: null,
  ...over,
});

const sent = (over: Partial<BuiltReport> = {}): BuiltReport => ({
  args: {},
  status: { state: "ok", reason: null },
  screens: 1,
  distractions: 0,
  zelkInId: null,
  number: 0,
  ...over,
});

let hostCalls: string[] = [];
let page: TestPage;

beforeEach(() => {
  resetLinkStateForTests();
  localStorage.clear();
  hostCalls = [];
  window.__zelkinInvoke = async (name: string) => {
    hostCalls.push(name);
    return null;
  };
  page = testPage();
  new FakeBackend().install();
});

afterEach(async () => {
  // Let follow-up reports of the test finish against its own backend.
  await vi.waitFor(() => expect(reportState.inFlight).toBe(false));
  vi.restoreAllMocks();
});

describe("handling a reply", () => {
  it("takes the backend's clock, and keeps it when the reply has none or a bad one", () => {
    const l = (linkState.current = link());
    page.reporting.handleReply({ server_time: new Date(Date.now() + 60_000).toISOString() }, l, sent());
    expect(Math.abs(reportState.serverOffset - 60_000)).toBeLessThan(1000);
    const before = reportState.serverOffset;
    page.reporting.handleReply({}, l, sent());
    page.reporting.handleReply({ server_time: "not a time" }, l, sent());
    expect(reportState.serverOffset).toBe(before);
  });

  it("ends the offline state and marks the reconnection", () => {
    const l = (linkState.current = link());
    reportState.offlineSince = 5;
    reportState.lastReportError = "x";
    page.reporting.handleReply({}, l, sent(), 1_000);
    expect(reportState).toMatchObject({ offlineSince: null, reconnectedAt: 1_000, lastReportOk: 1_000, lastReportError: null });
  });

  it("a claim clears the link message and is stored", () => {
    const l = (linkState.current = link());
    linkState.message = "some message";
    page.reporting.handleReply({ claimed: true, username: "ana" }, l, sent());
    expect(linkState).toMatchObject({ claimed: true, username: "ana", heard: true, message: null });
    expect(JSON.parse(localStorage.getItem(LINK_STORAGE_KEY)!)).toEqual({
      id: "link-1", code: "abcdef", secret: "sec", createdAt: l.createdAt, expiresInSeconds: 600, claimed: true, username: "ana",
    });
    // Stored fields keep their order.
    expect(Object.keys(JSON.parse(localStorage.getItem(LINK_STORAGE_KEY)!))).toEqual([
      "id", "code", "secret", "createdAt", "expiresInSeconds", "claimed", "username",
    ]);
  });

  it("builds the agreement state, or none", () => {
    const l = (linkState.current = link());
    page.reporting.handleReply(
      { agreement: { needed: "yes", version: 2_000_000, terms_url: "https://z.in/terms", privacy_url: "javascript:x" } },
      l,
      sent(),
    );
    expect(linkState.agreement).toEqual({ needed: false, version: 1, termsUrl: "https://z.in/terms", privacyUrl: "" });
    page.reporting.handleReply({ agreement: { needed: true, version: "3" } }, l, sent());
    expect(linkState.agreement).toEqual({ needed: true, version: 3, termsUrl: "", privacyUrl: "" });
    page.reporting.handleReply({}, l, sent());
    expect(linkState.agreement).toBeNull();
  });

  it("hands the dispute requests on with the link", () => {
    const handed: [string, unknown[]][] = [];
    useChecks(page, { sendDisputes: (l, u) => void handed.push([l.id, u]) });
    const l = (linkState.current = link());
    page.reporting.handleReply({ dispute_uploads: [{ dispute_id: "d" }] }, l, sent());
    page.reporting.handleReply({}, l, sent());
    expect(handed).toEqual([["link-1", [{ dispute_id: "d" }]], ["link-1", []]]);
  });

  it.each([
    [undefined, true],
    [null, true],
    [true, true],
    [false, false],
  ])("watching %s → %s", (watching, expected) => {
    const l = (linkState.current = link());
    reportState.watching = !expected;
    page.reporting.handleReply({ watching }, l, sent());
    expect(reportState.watching).toBe(expected);
  });

  it("an update need starts the update only without a zelk in, once", async () => {
    const l = (linkState.current = link());
    page.reporting.handleReply({ update_needed: true, zelk_in: { id: "z", ends_at: new Date(Date.now() + 60_000).toISOString() } }, l, sent());
    expect(reportState.updateNeeded).toBe(true);
    reportState.updateNeeded = false;
    page.reporting.handleReply({ update_needed: true }, l, sent());
    page.reporting.handleReply({ update_needed: true }, l, sent());
    await Promise.resolve();
    expect(hostCalls.filter((c) => c === "update_now")).toHaveLength(1);
    page.reporting.handleReply({ update_needed: "true" }, l, sent());
    expect(reportState.updateNeeded).toBe(false);
  });

  it("an update needed during a zelk in starts when the zelk in ends", async () => {
    const l = (linkState.current = link());
    const zelkIn = { id: "z", ends_at: new Date(Date.now() + 60_000).toISOString() };
    page.reporting.handleReply({ update_needed: true, zelk_in: zelkIn }, l, sent());
    page.reporting.handleReply({ update_needed: true, zelk_in: zelkIn }, l, sent());
    await Promise.resolve();
    expect(hostCalls.filter((c) => c === "update_now")).toHaveLength(0);
    page.reporting.handleReply({ update_needed: true }, l, sent());
    page.reporting.handleReply({ update_needed: true }, l, sent());
    await Promise.resolve();
    expect(hostCalls.filter((c) => c === "update_now")).toHaveLength(1);
    expect(reportState.updateNeeded).toBe(true);
  });

  it("starts, moves and ends the running zelk in", () => {
    const started: string[] = [];
    let ended = 0;
    useChecks(page, { zelkInStarted: (id) => void started.push(id), zelkInEnded: () => void ended++ });
    const l = (linkState.current = link());
    const end1 = new Date(Date.now() + 3_600_000);
    const end2 = new Date(Date.now() + 7_200_000);
    page.reporting.handleReply({ zelk_in: { id: "z1", ends_at: end1.toISOString(), study_sites: ["khan", 3] } }, l, sent());
    expect(zelkInState.running).toEqual({ id: "z1", endsAt: end1.getTime() });
    expect(zelkInState.studySites).toEqual(["khan"]);
    page.reporting.handleReply({ zelk_in: { id: "z1", ends_at: end2.toISOString() } }, l, sent());
    expect(zelkInState.running).toEqual({ id: "z1", endsAt: end2.getTime() });
    expect(zelkInState.studySites).toEqual([]);
    expect(started).toEqual(["z1"]);
    page.reporting.handleReply({}, l, sent(), 50_000);
    expect(zelkInState.running).toBeNull();
    expect(zelkInState.recent).toEqual({ id: "z1", until: 110_000 });
    expect(ended).toBe(1);
  });

  it("a reply to a report sent before a cancel finished does not start the cancelled zelk in again", async () => {
    const started: string[] = [];
    useChecks(page, { zelkInStarted: (id) => void started.push(id) });
    const ends = new Date(Date.now() + 3_600_000).toISOString();
    const answers: ((v: unknown) => void)[] = [];
    new FakeBackend().on("screen_link_report", () => new Promise((r) => answers.push(r))).install();
    const l = (linkState.current = link({ claimed: true }));
    page.reporting.handleReply({ claimed: true, zelk_in: { id: "z1", ends_at: ends } }, l, sent());
    // A report leaves; then the backend confirms the cancel, and only then does the report's reply
    // (made before the backend processed the cancel) arrive, still naming the zelk in.
    const crossing = page.reporting.requestReport();
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    page.zelkIns.endCancelled(1_000);
    answers[0]({ claimed: true, zelk_in: { id: "z1", ends_at: ends } });
    await crossing;
    expect(zelkInState.running).toBeNull();
    expect(zelkInState.recent).toEqual({ id: "z1", until: 61_000 });
    expect(started).toEqual(["z1"]);
    // A report sent after the cancel is believed: here it names the next zelk in.
    const next = page.reporting.requestReport();
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1]({ claimed: true, zelk_in: { id: "z2", ends_at: ends } });
    await next;
    expect(started).toEqual(["z1", "z2"]);
  });

  it("nudges the phone when the nudge key changes, and the first time always", () => {
    const nudge = vi.spyOn(page.phone, "nudge");
    const l = (linkState.current = link());
    page.reporting.handleReply({ claimed: true }, l, sent());
    page.reporting.handleReply({ claimed: true }, l, sent());
    expect(nudge).toHaveBeenCalledTimes(1);
    page.reporting.handleReply({ claimed: true }, l, sent({ distractions: 1 }));
    page.reporting.handleReply({ claimed: true, agreement: { needed: true } }, l, sent({ distractions: 1 }));
    expect(nudge).toHaveBeenCalledTimes(3);
  });
});

describe("the reported zelk in", () => {
  const chain = (zelkInId: string): ChainView => ({ zelkInId, linkId: "link-1", count: 3, fingerprint: "ab".repeat(32) });

  it("names a running zelk in only once its chain is re-read, and an ended one for a minute", () => {
    let current: ChainView | null = null;
    useChecks(page, {
      chain: () => current,
      countsRecord: () => ({ zelkInId: "z1", distractions: 2, reasons: ["a", "b"] }),
      shadowCount: () => 4,
      readingHeld: () => true,
      keysSeparate: () => true,
      openList: () => Array.from({ length: 12 }, (_, i) => ({ name: `n${i}`, site: false })),
    });
    const l = (linkState.current = link());
    zelkInState.running = { id: "z1", endsAt: Date.now() + 60_000 };
    expect(page.reporting.reportedZelkIn()).toBeNull();
    let r = page.reporting.buildReport(l);
    expect(r.args).toMatchObject({ p_zelk_in_id: null, p_distractions: 0, p_reasons: [], p_snapshots: 0, p_fingerprint: null, p_shadow: null });
    current = chain("z1");
    r = page.reporting.buildReport(l);
    expect(r.args).toMatchObject({
      p_zelk_in_id: "z1", p_distractions: 2, p_reasons: ["a", "b"], p_snapshots: 3, p_fingerprint: "ab".repeat(32),
      p_shadow: 4, p_keys: true,
    });
    expect((r.args.p_open as unknown[]).length).toBe(10);
    page.zelkIns.end(1_000);
    expect(page.reporting.reportedZelkIn(60_999)).toBe("z1");
    expect(page.reporting.buildReport(l, 60_999).args).toMatchObject({ p_zelk_in_id: "z1", p_distractions: 2, p_snapshots: 3, p_shadow: null });
    expect(page.reporting.reportedZelkIn(61_000)).toBeNull();
  });

  it("reports the screens, and the ages only with fresh readings", () => {
    const now = 1_000_000;
    useChecks(page, {
      screenCount: () => 3,
      readingHeld: () => true,
      lastReadingAt: () => now - 500,
      lastScreensAt: () => now - 500,
      lastActiveAt: () => now - 2_400,
      lastTypedAt: () => null,
    });
    const l = (linkState.current = link());
    expect(page.reporting.buildReport(l, now).args).toMatchObject({ p_screens: 2, p_changed_ago: 2, p_typing_ago: null });
    useChecks(page, { lastScreensAt: () => now - 10_000 });
    expect(page.reporting.buildReport(l, now).args).toMatchObject({ p_changed_ago: null });
    useChecks(page, blankChecks());
    expect(page.reporting.buildReport(l, now).args).toMatchObject({ p_screens: 1, p_keys: null, p_open: [] });
  });
});

describe("handling a failure", () => {
  it("a backend error is shown but never offline", async () => {
    linkState.current = link();
    await page.reporting.handleFailure(new BackendError("boom"), 10);
    expect(reportState).toMatchObject({ lastReportError: "boom", offlineSince: null });
  });

  it("no answer is offline, dated back to the last success", async () => {
    linkState.current = link();
    reportState.lastReportOk = 4_000;
    await page.reporting.handleFailure(new Error("TypeError: Failed to fetch"), 9_000);
    expect(reportState).toMatchObject({ lastReportError: UNREACHABLE_TEXT, offlineSince: 4_000 });
    await page.reporting.handleFailure(new Error("TypeError: Failed to fetch"), 12_000);
    expect(reportState.offlineSince).toBe(4_000);
  });

  it("no answer before any success dates offline from now", async () => {
    linkState.current = link();
    await page.reporting.handleFailure(new Error("AbortError"), 9_000);
    expect(reportState.offlineSince).toBe(9_000);
  });

  it("the change fields fall back on a message naming them", async () => {
    linkState.current = link();
    await page.reporting.handleFailure(new BackendError('column "p_changed_ago" does not exist'));
    expect(reportState).toMatchObject({ extrasOn: true, changeFieldsOn: false, queued: true, lastReportError: null });
  });

  it.each([
    ["link_not_found", true, UNLINKED_TEXT],
    ["code_expired", true, UNLINKED_TEXT],
    ["code_expired", false, null],
  ])("%s with claimed %s makes a new code; message %s", async (code, claimed, message) => {
    let answer!: (v: unknown) => void;
    const fake = new FakeBackend().on("screen_link_create", () => new Promise((r) => (answer = r))).install();
    linkState.current = link({ claimed });
    const failing = page.reporting.handleFailure(new BackendError(code));
    await vi.waitFor(() => expect(fake.callsOf("screen_link_create")).toHaveLength(1));
    expect(linkState.message).toBe(message);
    expect(fake.callsOf("screen_link_end")).toHaveLength(0);
    answer({ id: "link-2", code: "xyz123", secret: "s2", expires_in_seconds: 600 });
    await failing;
    expect(linkState.current?.id).toBe("link-2");
    // The unlinked message stays beside the new code until the phone claims it.
    expect(linkState.message).toBe(message);
  });
});

describe("reporting against an older backend", () => {
  it("drops the extras, then the change fields, and reports right away each time", async () => {
    const fake = new FakeBackend()
      .on("screen_link_report", (args) => {
        if ("p_keys" in args || "p_changed_ago" in args) {
          throw new Refusal(
            "Could not find the function public.screen_link_report(p_changed_ago, p_distractions, p_fingerprint, p_id) in the schema cache",
            404,
          );
        }
        return { claimed: true, username: "old" };
      })
      .install();
    linkState.current = link();
    settingsState.loaded = true;
    await page.reporting.requestReport();
    await vi.waitFor(() => expect(linkState.heard).toBe(true));
    const sentArgs = fake.callsOf("screen_link_report");
    expect(sentArgs).toHaveLength(3);
    expect(Object.keys(sentArgs[0])).toEqual(expect.arrayContaining(["p_keys", "p_open", "p_shadow", "p_changed_ago", "p_typing_ago"]));
    expect(Object.keys(sentArgs[1])).toEqual(expect.arrayContaining(["p_changed_ago", "p_typing_ago"]));
    expect(sentArgs[1]).not.toHaveProperty("p_keys");
    expect(Object.keys(sentArgs[2]).sort()).toEqual(
      ["p_distractions", "p_fingerprint", "p_id", "p_reason", "p_reasons", "p_screens", "p_secret", "p_snapshots", "p_state", "p_zelk_in_id"].sort(),
    );
    expect(reportState).toMatchObject({ extrasOn: false, changeFieldsOn: false, lastReportError: null });
    expect(linkState.username).toBe("old");
  });

  it("ignores a reply for a link that was replaced meanwhile", async () => {
    let answer!: (v: unknown) => void;
    new FakeBackend().on("screen_link_report", () => new Promise((r) => (answer = r))).install();
    linkState.current = link();
    const turn = page.reporting.requestReport();
    await vi.waitFor(() => expect(answer).toBeTypeOf("function"));
    linkState.current = link({ id: "link-2" });
    answer({ claimed: true, username: "ana" });
    await turn;
    expect(linkState.claimed).toBe(false);
    expect(reportState.lastReportOk).toBe(0);
  });

  it("a turn without a link retries the creation only 10 s after the last began", async () => {
    const fake = new FakeBackend()
      .on("screen_link_create", () => {
        throw new NoAnswer();
      })
      .install();
    linkState.makingStartedAt = Date.now() - 5_000;
    await page.reporting.requestReport();
    expect(fake.callsOf("screen_link_create")).toHaveLength(0);
    linkState.makingStartedAt = Date.now() - 10_001;
    await page.reporting.requestReport();
    expect(fake.callsOf("screen_link_create")).toHaveLength(1);
    expect(linkState.message).toBe(`Couldn’t make a code: ${UNREACHABLE_TEXT} Trying again…`);
  });

  it("a stopped page sends nothing", async () => {
    const fake = new FakeBackend().install();
    linkState.current = link();
    linkState.stopped = true;
    await page.reporting.requestReport();
    expect(fake.calls).toHaveLength(0);
  });
});

describe("requestReport", () => {
  it("many requests during one turn give exactly one more turn", async () => {
    const releases: (() => void)[] = [];
    let turns = 0;
    page.reporting.turnForTests = (async () => {
      turns++;
      await new Promise<void>((r) => releases.push(r));
    });
    const first = page.reporting.requestReport();
    for (let i = 0; i < 7; i++) await page.reporting.requestReport();
    expect(turns).toBe(1);
    releases.shift()!();
    await first;
    await vi.waitFor(() => expect(turns).toBe(2));
    releases.shift()!();
    await vi.waitFor(() => expect(reportState.inFlight).toBe(false));
    expect(turns).toBe(2);
  });

  it("a carried request settles when the turn that carries it has ended", async () => {
    const releases: (() => void)[] = [];
    let turns = 0;
    page.reporting.turnForTests = async () => {
      turns++;
      await new Promise<void>((r) => releases.push(r));
    };
    const settled: string[] = [];
    const alone = page.reporting.requestReportCarried().then(() => settled.push("alone"));
    await vi.waitFor(() => expect(releases).toHaveLength(1));
    // Made while the first turn is in flight: carried by the follow-up, whoever asked for it.
    const carried = [1, 2].map((n) => page.reporting.requestReportCarried().then(() => settled.push(`carried ${n}`)));
    releases.shift()!();
    await alone;
    expect(settled).toEqual(["alone"]);
    await vi.waitFor(() => expect(turns).toBe(2));
    releases.shift()!();
    await Promise.all(carried);
    expect(settled).toEqual(["alone", "carried 1", "carried 2"]);
    expect(turns).toBe(2);
  });

  it("a turn that fails still clears the flag and runs the follow-up", async () => {
    let turns = 0;
    page.reporting.turnForTests = (async () => {
      turns++;
      if (turns === 1) {
        void page.reporting.requestReport();
        throw new Error("bad");
      }
    });
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    await page.reporting.requestReport();
    await vi.waitFor(() => expect(turns).toBe(2));
    expect(spy).toHaveBeenCalled();
  });
});
