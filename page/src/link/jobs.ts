// The jobs the Ticker runs: the report cadence, the page's main loop each second, and the link
// check every 5 seconds.

import { jobTimes } from "./job-times";
import type { Link } from "./link";
import type { Activity, ChecksStoppedTimer, ReadingJobs, Readings, SnapshotTaker } from "./parts";
import type { Reporting } from "./report";
import { type Settings, setting, settingsFetchDue } from "./settings";
import { linkState, reportState, zelkInRunning, zelkInState, type PermissionState } from "./state";
import { reportInterval, statusKey } from "./status";
import { Ticker } from "./ticker";
import type { ZelkIns } from "./zelk-ins";

function windowHidden(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "hidden";
}

function agoOf(now: number, t: number | null): number | null {
  return t === null ? null : now - t;
}

export const PERMISSIONS_GRANTED_RECHECK_MS = 60_000;
export const PERMISSIONS_MISSING_RECHECK_MS = 3_000;

// Whether the readings may run: a claimed link, no update needed, and a zelk in running or the
// phone watching with no agreement outstanding.
export function readingGateOpen(now = Date.now()): boolean {
  if (!linkState.current || !linkState.claimed || reportState.updateNeeded) return false;
  return zelkInRunning(now) || (reportState.watching && linkState.agreement?.needed !== true);
}

export interface JobParts {
  reporting: Pick<Reporting, "computeStatus" | "fine" | "requestReport">;
  link: Pick<Link, "linkCheck">;
  settings: Pick<Settings, "fetchSettings">;
  readings: Readings & ReadingJobs;
  zelkIns: Pick<ZelkIns, "readingGateShut">;
  activity: Activity;
  snapshots: Pick<SnapshotTaker, "markSnapshots">;
  checksStopped: Pick<ChecksStoppedTimer, "checksStoppedStep">;
  // The host's permissions command; undefined when it failed.
  permissions(): Promise<Partial<PermissionState> | undefined>;
  render(): void;
}

export class Jobs {
  constructor(private readonly parts: JobParts) {}

  cadenceJob(now = Date.now()): void {
    const activity = this.parts.activity;
    const period = reportInterval({
      claimed: linkState.claimed,
      hidden: windowHidden(),
      running: zelkInRunning(now),
      fine: this.parts.reporting.fine(now),
      typedAgo: agoOf(now, activity.lastTypedAt()),
      activeAgo: agoOf(now, activity.lastActiveAt()),
    });
    if (now - reportState.lastTurnAt >= period) void this.parts.reporting.requestReport();
  }

  private refreshPermissions(now: number): void {
    const p = reportState.permissions;
    const wait = p.screen && p.accessibility ? PERMISSIONS_GRANTED_RECHECK_MS : PERMISSIONS_MISSING_RECHECK_MS;
    if (now - reportState.lastPermissionCheck <= wait) return;
    reportState.lastPermissionCheck = now;
    void this.parts.permissions().then((answer) => {
      if (answer && typeof answer === "object") {
        reportState.permissions = { screen: answer.screen === true, accessibility: answer.accessibility === true };
      }
    });
  }

  periodicJob(now = Date.now()): void {
    const { readings, reporting } = this.parts;
    const running = zelkInRunning(now);

    if (settingsFetchDue(now)) void this.parts.settings.fetchSettings();
    this.refreshPermissions(now);
    this.parts.checksStopped.checksStoppedStep(now);

    if (readingGateOpen(now)) {
      if (!readings.computerBusy()) void jobTimes.time("computer: whole job (wall)", () => readings.readComputer());
      if (!readings.screensBusy()) void jobTimes.time("screens: whole job (wall)", () => readings.readScreens());
    } else if (!running && readings.readingHeld()) {
      this.parts.zelkIns.readingGateShut();
    }

    const key = statusKey(reporting.computeStatus(now));
    if (key !== reportState.lastStatusKey) {
      reportState.lastStatusKey = key;
      void reporting.requestReport();
    }

    if (running) {
      const tracked = readings.warnings().length > 0 || readings.counted().length > 0;
      const phoneWarned = now - reportState.phoneWarningAt < setting("warningSeconds") * 1000;
      if (tracked || phoneWarned || readings.frontShowsStudy(zelkInState.studySites, setting("sites"))) {
        this.parts.snapshots.markSnapshots(now);
      }
    }

    this.parts.render();
  }

  startTicker(): Ticker {
    const ticker = new Ticker();
    ticker.every(1000, () => jobTimes.time("cadence job", () => this.cadenceJob()));
    ticker.every(1000, () => jobTimes.time("periodic job (its own part)", () => this.periodicJob()));
    ticker.every(5000, () => jobTimes.time("link check (wall)", () => this.parts.link.linkCheck()));
    return ticker;
  }
}
