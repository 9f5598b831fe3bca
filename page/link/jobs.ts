// The jobs the Ticker runs: the report cadence, the page's main loop each second, and the link
// check every 5 seconds.

import { checks } from "./checks-port";
import { linkCheck } from "./link";
import { render } from "./render-hook";
import { computeStatus, fine, requestReport } from "./report";
import { fetchSettings, setting, settingsFetchDue } from "./settings";
import { linkState, reportState, zelkInRunning, zelkInState } from "./state";
import { reportInterval, statusKey } from "./status";
import { permissions } from "../src/host";
import { Ticker } from "./ticker";

function windowHidden(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "hidden";
}

function agoOf(now: number, t: number | null): number | null {
  return t === null ? null : now - t;
}

export function cadenceJob(now = Date.now()): void {
  const period = reportInterval({
    claimed: linkState.claimed,
    hidden: windowHidden(),
    running: zelkInRunning(now),
    fine: fine(now),
    typedAgo: agoOf(now, checks.lastTypedAt()),
    activeAgo: agoOf(now, checks.lastActiveAt()),
  });
  if (now - reportState.lastTurnAt >= period) void requestReport();
}

export const PERMISSIONS_GRANTED_RECHECK_MS = 60_000;
export const PERMISSIONS_MISSING_RECHECK_MS = 3_000;

function refreshPermissions(now: number): void {
  const p = reportState.permissions;
  const wait = p.screen && p.accessibility ? PERMISSIONS_GRANTED_RECHECK_MS : PERMISSIONS_MISSING_RECHECK_MS;
  if (now - reportState.lastPermissionCheck <= wait) return;
  reportState.lastPermissionCheck = now;
  void permissions().then((answer) => {
    if (answer && typeof answer === "object") {
      reportState.permissions = { screen: answer.screen === true, accessibility: answer.accessibility === true };
    }
  });
}

// Whether the readings may run: a claimed link, no update needed, and a zelk in running or the
// phone watching with no agreement outstanding.
export function readingGateOpen(now = Date.now()): boolean {
  if (!linkState.current || !linkState.claimed || reportState.updateNeeded) return false;
  return zelkInRunning(now) || (reportState.watching && linkState.agreement?.needed !== true);
}

export function periodicJob(now = Date.now()): void {
  const running = zelkInRunning(now);

  if (settingsFetchDue(now)) void fetchSettings();
  refreshPermissions(now);
  checks.checksStoppedStep(now);

  if (readingGateOpen(now)) {
    if (!checks.computerBusy()) void checks.readComputer();
    if (!checks.screensBusy()) void checks.readScreens();
  } else if (!running && checks.readingHeld()) {
    checks.dropReadings();
  }

  const key = statusKey(computeStatus(now));
  if (key !== reportState.lastStatusKey) {
    reportState.lastStatusKey = key;
    void requestReport();
  }

  if (running) {
    const tracked = checks.warnings().length > 0 || checks.counted().length > 0;
    const phoneWarned = now - reportState.phoneWarningAt < setting("warningSeconds") * 1000;
    if (tracked || phoneWarned || checks.frontShowsStudy(zelkInState.studySites, setting("sites"))) {
      checks.markSnapshots(now);
    }
  }

  render();
}

export function startTicker(): Ticker {
  const ticker = new Ticker();
  ticker.every(1000, () => cadenceJob());
  ticker.every(1000, () => periodicJob());
  ticker.every(5000, () => linkCheck());
  return ticker;
}
