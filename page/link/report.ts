// Status reports: what the laptop tells the backend every few seconds, and what it takes from
// each reply. Reports are single flight with one queued follow-up.

import { BackendError, callProcedure, client, errorText } from "./backend";
import { checks } from "./checks-port";
import { agreementFrom, makeLink, renewalDue, unlinkedByBackend, writeLinkRecord } from "./link";
import { NudgeChannel, nudgeWarns } from "./nudge";
import { render } from "./render-hook";
import {
  linkState,
  reportState,
  settingsState,
  zelkInRunning,
  zelkInState,
  type CurrentLink,
} from "./state";
import { nudgeKey, reportedScreens, secondsAgo, statusFrom, type Status } from "./status";
import { updateNow } from "../src/host";

export const READINGS_FRESH_MS = 10_000;
export const ENDED_TAIL_MS = 60_000;

export function readingsFresh(now = Date.now()): boolean {
  return (
    checks.readingHeld() &&
    now - checks.lastReadingAt() < READINGS_FRESH_MS &&
    now - checks.lastScreensAt() < READINGS_FRESH_MS
  );
}

export function computeStatus(now = Date.now()): Status {
  return statusFrom({
    claimed: linkState.current !== null && linkState.claimed,
    agreementNeeded: linkState.agreement?.needed === true,
    running: zelkInRunning(now),
    updateNeeded: reportState.updateNeeded,
    permissions: reportState.permissions,
    watching: reportState.watching,
    readingsFresh: readingsFresh(now),
    settingsLoaded: settingsState.loaded,
    counted: checks.counted().map((i) => i.key),
    warnings: checks.warnings().map((i) => i.key),
  });
}

// The fine state of the cadence: status "ok" and not offline.
export function fine(now = Date.now()): boolean {
  return computeStatus(now).state === "ok" && reportState.offlineSince === null;
}

// While a zelk in is held: its id once the snapshot chain belongs to it. Otherwise the one that
// ended within the last minute, so its final numbers still reach the backend.
export function reportedZelkIn(now = Date.now()): string | null {
  const running = zelkInState.running;
  if (running) {
    const chain = checks.chain();
    return chain && chain.zelkInId === running.id ? running.id : null;
  }
  const recent = zelkInState.recent;
  return recent && recent.until > now ? recent.id : null;
}

export function startZelkIn(id: string, endsAt: number): void {
  zelkInState.running = { id, endsAt };
  zelkInState.recent = null;
  zelkInState.studySites = [];
  checks.zelkInStarted(id, linkState.current);
}

export function endZelkIn(now = Date.now()): void {
  const running = zelkInState.running;
  if (!running) return;
  zelkInState.recent = { id: running.id, until: now + ENDED_TAIL_MS };
  zelkInState.running = null;
  checks.zelkInEnded();
}

export interface BuiltReport {
  args: Record<string, unknown>;
  status: Status;
  screens: number;
  distractions: number;
  zelkInId: string | null;
}

export function buildReport(link: CurrentLink, now = Date.now()): BuiltReport {
  const status = computeStatus(now);
  const zelkInId = reportedZelkIn(now);
  const counts = checks.countsRecord();
  const ownCounts = zelkInId !== null && counts !== null && counts.zelkInId === zelkInId ? counts : null;
  const chain = checks.chain();
  const ownChain = zelkInId !== null && chain !== null && chain.zelkInId === zelkInId ? chain : null;
  const screens = reportedScreens(checks.screenCount());
  const distractions = ownCounts?.distractions ?? 0;
  const args: Record<string, unknown> = {
    p_id: link.id,
    p_secret: link.secret,
    p_state: status.state,
    p_reason: status.reason,
    p_screens: screens,
    p_zelk_in_id: zelkInId,
    p_distractions: distractions,
    p_reasons: ownCounts ? ownCounts.reasons.slice(0, 10) : [],
    p_snapshots: ownChain?.count ?? 0,
    p_fingerprint: ownChain?.fingerprint ?? null,
  };
  if (reportState.changeFieldsOn) {
    const fresh = readingsFresh(now);
    const ago = (t: number | null) => (t === null || !fresh ? null : secondsAgo(now, t));
    args.p_changed_ago = ago(checks.lastActiveAt());
    args.p_typing_ago = ago(checks.lastTypedAt());
  }
  if (reportState.extrasOn) {
    args.p_keys = checks.readingHeld() ? checks.keysSeparate() : null;
    args.p_open = checks.readingHeld() ? checks.openList().slice(0, 10) : [];
    const running = zelkInState.running;
    args.p_shadow = running !== null && zelkInId === running.id ? checks.shadowCount() : null;
  }
  return { args, status, screens, distractions, zelkInId };
}

function textsIn(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((x): x is string => typeof x === "string") : [];
}

export function handleReply(reply: unknown, link: CurrentLink, sent: BuiltReport, now = Date.now()): void {
  const r = reply && typeof reply === "object" ? (reply as Record<string, unknown>) : {};
  reportState.lastReportOk = now;
  reportState.lastReportError = null;
  if (reportState.offlineSince !== null) {
    reportState.offlineSince = null;
    reportState.reconnectedAt = now;
  }

  if (typeof r.server_time === "string") {
    const t = Date.parse(r.server_time);
    if (Number.isFinite(t)) reportState.serverOffset = t - Date.now();
  }

  const claimed = r.claimed === true;
  const username = typeof r.username === "string" ? r.username : null;
  if (claimed && !linkState.claimed) linkState.message = null;
  linkState.claimed = claimed;
  linkState.username = username;
  linkState.heard = true;

  linkState.agreement = agreementFrom(r.agreement);

  checks.sendDisputes(link, Array.isArray(r.dispute_uploads) ? r.dispute_uploads : []);

  if (link.claimed !== claimed || link.username !== username) {
    link.claimed = claimed;
    link.username = username;
    writeLinkRecord(link);
  }

  reportState.watching = r.watching !== false;

  const updateNeeded = r.update_needed === true;
  if (updateNeeded && !reportState.updateNeeded && !r.zelk_in) void updateNow();
  reportState.updateNeeded = updateNeeded;

  const z = r.zelk_in && typeof r.zelk_in === "object" ? (r.zelk_in as Record<string, unknown>) : null;
  if (z && typeof z.id === "string") {
    const endsAt = typeof z.ends_at === "string" ? Date.parse(z.ends_at) : NaN;
    const running = zelkInState.running;
    if (!running || running.id !== z.id) startZelkIn(z.id, endsAt);
    else running.endsAt = endsAt;
    zelkInState.studySites = textsIn(z.study_sites);
  } else if (zelkInState.running) {
    endZelkIn(now);
  }

  const key = nudgeKey({
    state: sent.status.state,
    reason: sent.status.reason,
    screens: sent.screens,
    distractions: sent.distractions,
    zelkInId: sent.zelkInId,
    claimed,
    agreementNeeded: linkState.agreement ? linkState.agreement.needed : null,
  });
  if (key !== reportState.lastNudgeKey) {
    reportState.lastNudgeKey = key;
    phone.nudge();
  }
}

function messageHas(e: BackendError, ...words: string[]): boolean {
  const m = e.message.toLowerCase();
  return words.some((w) => m.includes(w.toLowerCase()));
}

export async function handleFailure(e: unknown, now = Date.now()): Promise<void> {
  if (e instanceof BackendError && (e.code === "link_not_found" || e.code === "code_expired")) {
    await unlinkedByBackend();
    return;
  }
  if (reportState.extrasOn && e instanceof BackendError && messageHas(e, "Could not find the function")) {
    reportState.extrasOn = false;
    reportState.queued = true;
    return;
  }
  if (
    reportState.changeFieldsOn &&
    e instanceof BackendError &&
    messageHas(e, "p_changed_ago", "Could not find the function")
  ) {
    reportState.changeFieldsOn = false;
    reportState.queued = true;
    return;
  }
  reportState.lastReportError = errorText(e);
  // Only no answer at all is offline, dated back to the last success.
  if (!(e instanceof BackendError) && reportState.offlineSince === null) {
    reportState.offlineSince = reportState.lastReportOk || now;
  }
}

export const MAKE_RETRY_MS = 10_000;

export async function reportTurn(): Promise<void> {
  const began = Date.now();
  reportState.lastTurnAt = began;
  if (linkState.stopped) return;
  try {
    const link = linkState.current;
    if (!link) {
      if (!linkState.making && began - linkState.makingStartedAt > MAKE_RETRY_MS) await makeLink(false);
      return;
    }
    if (renewalDue(began)) {
      await makeLink(true);
      return;
    }
    const sent = buildReport(link, began);
    let reply: unknown;
    try {
      reply = await callProcedure("screen_link_report", sent.args);
    } catch (e) {
      // A reply for a link that was since dropped or replaced is ignored.
      if (linkState.current === link) await handleFailure(e);
      return;
    }
    if (linkState.current === link) handleReply(reply, link, sent);
  } finally {
    render();
  }
}

// Any number of requests during one turn yield exactly one more turn.
export async function requestReport(): Promise<void> {
  if (reportState.inFlight) {
    reportState.queued = true;
    return;
  }
  reportState.inFlight = true;
  try {
    await runTurn();
  } catch (e) {
    console.error("Reporting failed", e);
  } finally {
    reportState.inFlight = false;
    if (reportState.queued) {
      reportState.queued = false;
      void requestReport();
    }
  }
}

// The turn `requestReport` runs; replaceable in unit tests.
let runTurn: () => Promise<void> = reportTurn;
export function useTurnForTests(turn: (() => Promise<void>) | null): void {
  runTurn = turn ?? reportTurn;
}

export function onPhoneNudge(payload: unknown): void {
  if (nudgeWarns(payload)) reportState.phoneWarningAt = Date.now();
  void requestReport();
}

export const phone = new NudgeChannel(client, onPhoneNudge);

// The phone is nudged after a report whose nudge key changed, and by the checks after an
// activity resume or a cancelled zelk in.
export function nudgePhone(): void {
  phone.nudge();
}

// The last word when the page closes: a keep-alive report that the page is gone.
export function pageClosedArgs(): Record<string, unknown> | null {
  const link = linkState.current;
  if (!link || linkState.stopped) return null;
  return {
    p_id: link.id,
    p_secret: link.secret,
    p_state: "not_sharing",
    p_reason: "page closed",
    p_screens: reportedScreens(checks.screenCount()),
  };
}
