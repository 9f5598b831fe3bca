// Reads the page's state modules into one ViewState for the render.

import { checks } from "../../link/checks-port";
import { computeStatus, readingsFresh } from "../../link/report";
import { setting } from "../../link/settings";
import { linkState, reportState, serverNow, settingsState, zelkInState } from "../../link/state";
import { snapshotError } from "../../checks/store";
import { checksView } from "./checks-view";
import type { ViewState } from "./state";

export function gatherViewState(now = Date.now()): ViewState {
  const link = linkState.current;
  const held = zelkInState.running;
  const counts = checks.countsRecord();
  const stoppedChecks = checksView.checksStopped();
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
    warnings: checks.warnings(),
    counted: checks.counted(),
    warningSeconds: setting("warningSeconds"),
    reshareSeconds: setting("reshareSeconds"),
    lostSeconds: setting("lostSeconds"),
    checksStoppedSince: stoppedChecks.since,
    checksStoppedCounted: stoppedChecks.counted,
    offlineSince: reportState.offlineSince,
    reconnectedAt: reportState.reconnectedAt,
    lastReportError: reportState.lastReportError,
    reportSucceeded: reportState.lastReportOk > 0,
    status: computeStatus(now),
    permissions: reportState.permissions,
    appUrl: setting("appUrl"),
    readingsFresh: readingsFresh(now),
    screenCount: checks.screenCount(),
    computerReadDone: checks.lastReadingAt() > 0,
    keysSeparate: checks.keysSeparate(),
    settingsLoaded: settingsState.loaded,
    distractions: held && counts && counts.zelkInId === held.id ? counts.distractions : null,
    studySites: zelkInState.studySites,
    snapshotError: snapshotError(),
    video: checksView.videoPrompt(),
  };
}
