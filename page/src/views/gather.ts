// Reads the page's state modules and the checks into one ViewState for the render.

import type { ChecksStoppedTimer, Readings, VideoPrompt } from "../link/parts";
import type { Reporting } from "../link/report";
import { setting } from "../link/settings";
import { linkState, reportState, serverNow, settingsState, zelkInState } from "../link/state";
import type { ViewState } from "./state";

// What the views read beyond the page's state modules.
export interface ViewParts {
  reporting: Pick<Reporting, "computeStatus" | "readingsFresh">;
  readings: Pick<Readings, "warnings" | "counted" | "countsRecord" | "screenCount" | "lastReadingAt" | "keysSeparate">;
  // The snapshot storage's error text, or null.
  snapshotError(): string | null;
  checksStopped: Pick<ChecksStoppedTimer, "checksStopped">;
  videoPrompt: Pick<VideoPrompt, "videoPrompt">;
}

export function gatherViewState(parts: ViewParts, now = Date.now()): ViewState {
  const { readings, reporting } = parts;
  const link = linkState.current;
  const held = zelkInState.running;
  const counts = readings.countsRecord();
  const stoppedChecks = parts.checksStopped.checksStopped();
  const agreement = linkState.agreement;
  return {
    now,
    serverNow: serverNow(now),
    stopped: linkState.stopped,
    link: link ? { createdAt: link.createdAt, expiresInSeconds: link.expiresInSeconds, storedClaimed: link.claimed } : null,
    claimed: linkState.claimed,
    heard: linkState.heard,
    making: linkState.making,
    linkMessage: linkState.message,
    username: linkState.username,
    blocklist: setting("blocklist"),
    zelkIn: held ? { id: held.id, endsAt: held.endsAt } : null,
    agreement: agreement
      ? { needed: agreement.needed, termsUrl: agreement.termsUrl, privacyUrl: agreement.privacyUrl }
      : null,
    agreeSaving: linkState.agreeSaving,
    agreeMessage: linkState.agreeMessage,
    warnings: readings.warnings(),
    counted: readings.counted(),
    warningSeconds: setting("warningSeconds"),
    reshareSeconds: setting("reshareSeconds"),
    lostSeconds: setting("lostSeconds"),
    checksStoppedSince: stoppedChecks.since,
    checksStoppedCounted: stoppedChecks.counted,
    offlineSince: reportState.offlineSince,
    reconnectedAt: reportState.reconnectedAt,
    lastReportError: reportState.lastReportError,
    reportSucceeded: reportState.lastReportOk > 0,
    status: reporting.computeStatus(now),
    permissions: reportState.permissions,
    appUrl: setting("appUrl"),
    readingsFresh: reporting.readingsFresh(now),
    screenCount: readings.screenCount(),
    computerReadDone: readings.lastReadingAt() > 0,
    keysSeparate: readings.keysSeparate(),
    settingsLoaded: settingsState.loaded,
    distractions: held && counts && counts.zelkInId === held.id ? counts.distractions : null,
    studySites: zelkInState.studySites,
    snapshotError: parts.snapshotError(),
    video: parts.videoPrompt.videoPrompt(),
  };
}
