import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { linkState, reportState, resetLinkStateForTests, settingsState, zelkInState } from "../link/state";
import { testPage, useChecks, type TestPage } from "../link/test-page";
import { setSnapshotError, snapshotError } from "../checks/evidence/store";
import { gatherViewState as gather } from "./gather";

const NOW = 1_800_000_000_000;

function link(claimed: boolean) {
  return {
    id: "l1", code: "ABC123", secret: "s", createdAt: NOW - 1_000, expiresInSeconds: 600, claimed, username: "sam",
    blocklist: ["netflix"], warningSeconds: 7,
  };
}

let page: TestPage;

// The view state of the test page, with its fake checks behind every part the views read.
function gatherViewState(now: number) {
  return gather({ reporting: page.reporting, readings: page.checks, checksStopped: page.checks, videoPrompt: page.checks, snapshotError }, now);
}

beforeEach(() => {
  page = testPage();
});

afterEach(() => {
  resetLinkStateForTests();
  setSnapshotError(null);
});

describe("gatherViewState", () => {
  it("reads a fresh page as nothing linked", () => {
    const s = gatherViewState(NOW);
    expect(s).toMatchObject({
      now: NOW, serverNow: NOW, stopped: false, link: null, claimed: false, zelkIn: null,
      warningSeconds: 5, reshareSeconds: 10, lostSeconds: 60, reportSucceeded: false,
      computerReadDone: false, distractions: null, snapshotError: null,
      video: { promptFor: null, note: null, cancelling: false },
    });
  });

  it("reads the link, the zelk in on the backend's clock, the settings and the checks", () => {
    linkState.current = link(true);
    linkState.claimed = true;
    linkState.heard = true;
    linkState.username = "sam";
    reportState.serverOffset = 90_000;
    reportState.lastReportOk = NOW - 2_000;
    settingsState.loaded = true;
    zelkInState.running = { id: "z1", endsAt: NOW + 600_000 };
    zelkInState.studySites = ["khanacademy.org"];
    useChecks(page, {
      warnings: () => [{ key: "netflix", phase: "warning", since: NOW - 1_000 }],
      countsRecord: () => ({ zelkInId: "z1", distractions: 2, reasons: [] }),
      lastReadingAt: () => NOW - 500,
      keysSeparate: () => false,
      screenCount: () => 2,
    });
    useChecks(page, { checksStopped: () => ({ since: NOW - 3_000, counted: false }) });
    setSnapshotError("Couldn’t keep a snapshot (is the laptop’s storage full?): full");

    const s = gatherViewState(NOW);
    expect(s).toMatchObject({
      serverNow: NOW + 90_000,
      link: { createdAt: NOW - 1_000, expiresInSeconds: 600, storedClaimed: true },
      claimed: true, heard: true, username: "sam", blocklist: ["netflix"], warningSeconds: 7,
      zelkIn: { id: "z1", endsAt: NOW + 600_000 },
      reportSucceeded: true, settingsLoaded: true, computerReadDone: true, keysSeparate: false, screenCount: 2,
      distractions: 2, studySites: ["khanacademy.org"],
      checksStoppedSince: NOW - 3_000, checksStoppedCounted: false,
      snapshotError: "Couldn’t keep a snapshot (is the laptop’s storage full?): full",
    });
    expect(s.warnings.map((w) => w.key)).toEqual(["netflix"]);
  });

  it("leaves out the counts of another zelk in", () => {
    linkState.current = link(true);
    linkState.claimed = true;
    zelkInState.running = { id: "z2", endsAt: NOW + 600_000 };
    useChecks(page, { countsRecord: () => ({ zelkInId: "z1", distractions: 4, reasons: [] }) });
    expect(gatherViewState(NOW).distractions).toBeNull();
  });
});
