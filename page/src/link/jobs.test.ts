// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TrackedItem } from "./parts";
import { FakeBackend } from "./fake-backend";
import { readingGateOpen } from "./jobs";
import { testPage, useChecks, type TestPage } from "./test-page";
import { linkState, reportState, resetLinkStateForTests, settingsState, zelkInState, type CurrentLink } from "./state";

const link = (): CurrentLink => ({
  id: "l", code: "abcdef", secret: "s", createdAt: Date.now(), expiresInSeconds: 600, claimed: true, username: null,
});

let turns = 0;
let page: TestPage;
let permissionAnswers: unknown[] = [];

beforeEach(() => {
  resetLinkStateForTests();
  page = testPage();
  new FakeBackend().on("screen_settings", () => ({})).install();
  turns = 0;
  page.reporting.turnForTests = async () => void turns++;
  permissionAnswers = [];
  window.__zelkinInvoke = async (name: string) => {
    if (name === "permissions") return permissionAnswers.shift() ?? { screen: true, accessibility: true };
    return null;
  };
});

afterEach(() => {
});

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("reading gate", () => {
  it.each<[string, boolean, () => void]>([
    ["claimed and watching", true, () => {}],
    ["no link", false, () => void (linkState.current = null)],
    ["not claimed", false, () => void (linkState.claimed = false)],
    ["update needed", false, () => void (reportState.updateNeeded = true)],
    ["update needed during a zelk in", false, () => {
      reportState.updateNeeded = true;
      zelkInState.running = { id: "z", endsAt: Date.now() + 60_000 };
    }],
    ["phone not watching", false, () => void (reportState.watching = false)],
    ["not watching, zelk in running", true, () => {
      reportState.watching = false;
      zelkInState.running = { id: "z", endsAt: Date.now() + 60_000 };
    }],
    ["agreement needed", false, () => void (linkState.agreement = { needed: true, version: 1, termsUrl: "", privacyUrl: "" })],
    ["agreement needed, zelk in running", true, () => {
      linkState.agreement = { needed: true, version: 1, termsUrl: "", privacyUrl: "" };
      zelkInState.running = { id: "z", endsAt: Date.now() + 60_000 };
    }],
    ["zelk in past its end", false, () => {
      reportState.watching = false;
      zelkInState.running = { id: "z", endsAt: Date.now() - 1 };
    }],
  ])("%s → open %s", (_name, open, arrange) => {
    linkState.current = link();
    linkState.claimed = true;
    arrange();
    expect(readingGateOpen()).toBe(open);
  });
});

describe("periodic job", () => {
  function readings() {
    const calls = { computer: 0, screens: 0, dropped: 0, marked: [] as number[], stopped: [] as number[] };
    let computerBusy = false;
    let held = true;
    useChecks(page, {
      readComputer: async () => void calls.computer++,
      readScreens: async () => void calls.screens++,
      computerBusy: () => computerBusy,
      readingHeld: () => held,
      readingGateShut: () => {
        calls.dropped++;
        held = false;
      },
      markSnapshots: (now) => void calls.marked.push(now),
      checksStoppedStep: (now) => void calls.stopped.push(now),
    });
    return { calls, busy: (b: boolean) => (computerBusy = b) };
  }

  it("starts the readings while the gate is open, unless one is in progress", () => {
    const { calls, busy } = readings();
    linkState.current = link();
    linkState.claimed = true;
    page.jobs.periodicJob(1_000);
    busy(true);
    page.jobs.periodicJob(2_000);
    expect([calls.computer, calls.screens]).toEqual([1, 2]);
    expect(calls.stopped).toEqual([1_000, 2_000]);
  });

  it("forgets the readings when the gate shuts with no zelk in", () => {
    const { calls } = readings();
    linkState.current = link();
    linkState.claimed = true;
    reportState.watching = false;
    page.jobs.periodicJob();
    page.jobs.periodicJob();
    expect(calls.dropped).toBe(1);
    expect(calls.computer).toBe(0);
  });

  it("asks for a report when the status changes, the first time always", async () => {
    readings();
    linkState.current = link();
    page.jobs.periodicJob();
    await settle();
    page.jobs.periodicJob();
    await settle();
    expect(turns).toBe(1);
    reportState.updateNeeded = true;
    page.jobs.periodicJob();
    await settle();
    expect(turns).toBe(2);
    expect(reportState.lastStatusKey).toBe("not_sharing:update needed");
  });

  it("marks the snapshots during a zelk in while something is tracked or the phone warned", () => {
    const { calls } = readings();
    let warnings: TrackedItem[] = [];
    useChecks(page, { warnings: () => warnings });
    linkState.current = { ...link(), warningSeconds: 5 };
    zelkInState.running = { id: "z", endsAt: Date.now() + 600_000 };
    const now = Date.now();
    page.jobs.periodicJob(now);
    expect(calls.marked).toEqual([]);
    warnings = [{ key: "steam", phase: "warning", since: now }];
    page.jobs.periodicJob(now + 1);
    warnings = [];
    reportState.phoneWarningAt = now;
    page.jobs.periodicJob(now + 4_999);
    page.jobs.periodicJob(now + 5_000);
    expect(calls.marked).toEqual([now + 1, now + 4_999]);
  });

  it("fetches the settings every 10 s until loaded, then every 10 minutes", async () => {
    readings();
    const fake = new FakeBackend().on("screen_settings", () => ({})).install();
    linkState.current = link();
    settingsState.lastFetchAt = Date.now();
    page.jobs.periodicJob(Date.now() + 9_000);
    expect(fake.callsOf("screen_settings")).toHaveLength(0);
    page.jobs.periodicJob(Date.now() + 10_500);
    await vi.waitFor(() => expect(settingsState.loaded).toBe(true));
    page.jobs.periodicJob(Date.now() + 20_000);
    expect(fake.callsOf("screen_settings")).toHaveLength(1);
  });

  it("checks the permissions every 60 s while granted, every 3 s while not", async () => {
    readings();
    permissionAnswers = [{ screen: false, accessibility: true }, { screen: true, accessibility: true }];
    page.jobs.periodicJob(100_000);
    await vi.waitFor(() => expect(reportState.permissions).toEqual({ screen: false, accessibility: true }));
    page.jobs.periodicJob(102_000);
    page.jobs.periodicJob(103_001);
    await vi.waitFor(() => expect(reportState.permissions).toEqual({ screen: true, accessibility: true }));
    expect(reportState.lastPermissionCheck).toBe(103_001);
    page.jobs.periodicJob(150_000);
    expect(reportState.lastPermissionCheck).toBe(103_001);
  });
});

describe("cadence job", () => {
  it.each<[string, boolean, number, boolean]>([
    ["unclaimed, visible, 5 s after the last turn", false, 5_000, true],
    ["unclaimed, visible, 4.9 s after", false, 4_900, false],
    ["claimed, no zelk in, 9.9 s after", true, 9_900, false],
    ["claimed, no zelk in, 10 s after", true, 10_000, true],
  ])("%s → report %s", async (_name, claimed, after, reports) => {
    linkState.current = link();
    linkState.claimed = claimed;
    reportState.lastTurnAt = 1_000_000;
    page.jobs.cadenceJob(1_000_000 + after);
    await settle();
    expect(turns).toBe(reports ? 1 : 0);
  });
});
