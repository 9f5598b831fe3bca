// Status reports: what the laptop tells the backend every few seconds, and what it takes from
// each reply. Reports are single flight with one queued follow-up.

import { jobTimes } from "./job-times";
import { BackendError, errorText, type Procedures } from "./backend";
import { agreementFrom, renewalDue, writeLinkRecord, type Link } from "./link";
import { nudgeWarns, type NudgeChannel } from "./nudge";
import type { Activity, ChainSource, DisputeSender, Readings } from "./parts";
import {
  linkState,
  reportState,
  settingsState,
  zelkInRunning,
  zelkInState,
  type CurrentLink,
} from "./state";
import { nudgeKey, reportedScreens, secondsAgo, statusFrom, type Status } from "./status";
import type { ZelkIns } from "./zelk-ins";

export const READINGS_FRESH_MS = 10_000;
export const MAKE_RETRY_MS = 10_000;

export interface BuiltReport {
  args: Record<string, unknown>;
  status: Status;
  screens: number;
  distractions: number;
  zelkInId: string | null;
  // Its number among the reports sent (0 until sent).
  number: number;
}

function textsIn(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((x): x is string => typeof x === "string") : [];
}

function messageHas(e: BackendError, ...words: string[]): boolean {
  const m = e.message.toLowerCase();
  return words.some((w) => m.includes(w.toLowerCase()));
}

// Runs report turns one at a time: any number of requests during one turn yield exactly one more.
export class ReportQueue {
  // Settled when the queued follow-up turn has ended.
  private followUp: { done: Promise<void>; settle: () => void } | null = null;

  constructor(private readonly turn: () => Promise<void>) {}

  async request(): Promise<void> {
    if (reportState.inFlight) {
      reportState.queued = true;
      return;
    }
    reportState.inFlight = true;
    try {
      await this.turn();
    } catch (e) {
      console.error("Reporting failed", e);
    } finally {
      reportState.inFlight = false;
      const waiting = this.followUp;
      this.followUp = null;
      if (reportState.queued) {
        reportState.queued = false;
        const next = this.request();
        if (waiting) void next.then(waiting.settle);
      } else {
        waiting?.settle();
      }
    }
  }

  // As `request`, but settles only when the turn that carries this request has ended: the one it
  // starts, or the follow-up it queues behind the turn in flight.
  requestCarried(): Promise<void> {
    if (!reportState.inFlight) return this.request();
    reportState.queued = true;
    if (!this.followUp) {
      let settle = () => {};
      const done = new Promise<void>((resolve) => (settle = resolve));
      this.followUp = { done, settle };
    }
    return this.followUp.done;
  }
}

export interface ReportingParts {
  backend: Procedures;
  readings: Readings;
  chain: ChainSource;
  activity: Activity;
  disputes: DisputeSender;
  zelkIns: Pick<ZelkIns, "start" | "end" | "staleAfterCancel">;
  link: Pick<Link, "makeLink" | "unlinkedByBackend">;
  phone: Pick<NudgeChannel, "nudge">;
  // The host's update command.
  updateNow(): unknown;
  render(): void;
}

export class Reporting {
  private readonly queue = new ReportQueue(() => this.reportTurn());

  constructor(private readonly parts: ReportingParts) {}

  requestReport(): Promise<void> {
    return this.queue.request();
  }

  // Settles when the turn that carries this request has ended (a follow-up, while one is in flight).
  requestReportCarried(): Promise<void> {
    return this.queue.requestCarried();
  }

  readingsFresh(now = Date.now()): boolean {
    return (
      this.parts.readings.readingHeld() &&
      now - this.parts.readings.lastReadingAt() < READINGS_FRESH_MS &&
      now - this.parts.readings.lastScreensAt() < READINGS_FRESH_MS
    );
  }

  computeStatus(now = Date.now()): Status {
    return statusFrom({
      claimed: linkState.current !== null && linkState.claimed,
      agreementNeeded: linkState.agreement?.needed === true,
      running: zelkInRunning(now),
      updateNeeded: reportState.updateNeeded,
      permissions: reportState.permissions,
      watching: reportState.watching,
      readingsFresh: this.readingsFresh(now),
      settingsLoaded: settingsState.loaded,
      counted: this.parts.readings.counted().map((i) => i.key),
      warnings: this.parts.readings.warnings().map((i) => i.key),
    });
  }

  // The fine state of the cadence: status "ok" and not offline.
  fine(now = Date.now()): boolean {
    return this.computeStatus(now).state === "ok" && reportState.offlineSince === null;
  }

  // While a zelk in is held: its id once the snapshot chain belongs to it. Otherwise the one that
  // ended within the last minute, so its final numbers still reach the backend.
  reportedZelkIn(now = Date.now()): string | null {
    const running = zelkInState.running;
    if (running) {
      const chain = this.parts.chain.chain();
      return chain && chain.zelkInId === running.id ? running.id : null;
    }
    const recent = zelkInState.recent;
    return recent && recent.until > now ? recent.id : null;
  }

  buildReport(link: CurrentLink, now = Date.now()): BuiltReport {
    const status = this.computeStatus(now);
    const zelkInId = this.reportedZelkIn(now);
    const counts = this.parts.readings.countsRecord();
    const ownCounts = zelkInId !== null && counts !== null && counts.zelkInId === zelkInId ? counts : null;
    const chain = this.parts.chain.chain();
    const ownChain = zelkInId !== null && chain !== null && chain.zelkInId === zelkInId ? chain : null;
    const screens = reportedScreens(this.parts.readings.screenCount());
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
      const fresh = this.readingsFresh(now);
      const ago = (t: number | null) => (t === null || !fresh ? null : secondsAgo(now, t));
      args.p_changed_ago = ago(this.parts.activity.lastActiveAt());
      args.p_typing_ago = ago(this.parts.activity.lastTypedAt());
    }
    if (reportState.extrasOn) {
      args.p_keys = this.parts.readings.readingHeld() ? this.parts.readings.keysSeparate() : null;
      args.p_open = this.parts.readings.readingHeld() ? this.parts.readings.openList().slice(0, 10) : [];
      const running = zelkInState.running;
      args.p_shadow = running !== null && zelkInId === running.id ? this.parts.readings.shadowCount() : null;
    }
    return { args, status, screens, distractions, zelkInId, number: 0 };
  }

  handleReply(reply: unknown, link: CurrentLink, sent: BuiltReport, now = Date.now()): void {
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

    this.parts.disputes.sendDisputes(link, Array.isArray(r.dispute_uploads) ? r.dispute_uploads : []);

    if (link.claimed !== claimed || link.username !== username) {
      link.claimed = claimed;
      link.username = username;
      writeLinkRecord(link);
    }

    reportState.watching = r.watching !== false;

    // A reply to a report sent before this page's cancel of a zelk in finished may still name it:
    // the cancel is the newer news, so that zelk in is not started again.
    const named = r.zelk_in && typeof r.zelk_in === "object" ? (r.zelk_in as Record<string, unknown>) : null;
    const stale = named !== null && typeof named.id === "string" && this.parts.zelkIns.staleAfterCancel(named.id, sent.number);

    // An update never interrupts a zelk in: it starts once none runs, once per need.
    const updateNeeded = r.update_needed === true;
    if (!updateNeeded) {
      reportState.updateStarted = false;
    } else if (!named && !reportState.updateStarted) {
      reportState.updateStarted = true;
      void this.parts.updateNow();
    }
    reportState.updateNeeded = updateNeeded;

    const z = named;
    if (stale) {
      // nothing to start, move or end: the cancel already ended it here
    } else if (z && typeof z.id === "string") {
      const endsAt = typeof z.ends_at === "string" ? Date.parse(z.ends_at) : NaN;
      const running = zelkInState.running;
      if (!running || running.id !== z.id) this.parts.zelkIns.start(z.id, endsAt);
      else running.endsAt = endsAt;
      zelkInState.studySites = textsIn(z.study_sites);
    } else if (zelkInState.running) {
      this.parts.zelkIns.end(now);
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
      this.parts.phone.nudge();
    }
  }

  async handleFailure(e: unknown, now = Date.now()): Promise<void> {
    if (e instanceof BackendError && (e.code === "link_not_found" || e.code === "code_expired")) {
      await this.parts.link.unlinkedByBackend();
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

  async reportTurn(): Promise<void> {
    const began = Date.now();
    reportState.lastTurnAt = began;
    if (linkState.stopped) return;
    try {
      const link = linkState.current;
      if (!link) {
        if (!linkState.making && began - linkState.makingStartedAt > MAKE_RETRY_MS) await this.parts.link.makeLink(false);
        return;
      }
      if (renewalDue(began)) {
        await this.parts.link.makeLink(true);
        return;
      }
      const sent = jobTimes.time("report: build", () => this.buildReport(link, began));
      sent.number = reportState.reportsSent += 1;
      let reply: unknown;
      try {
        reply = await jobTimes.time("report: send, until the reply (wall)", () =>
          this.parts.backend.call("screen_link_report", sent.args),
        );
      } catch (e) {
        // A reply for a link that was since dropped or replaced is ignored.
        if (linkState.current === link) await this.handleFailure(e);
        return;
      }
      if (linkState.current === link) jobTimes.time("report: handle the reply", () => this.handleReply(reply, link, sent));
    } finally {
      this.parts.render();
    }
  }

  onPhoneNudge(payload: unknown): void {
    if (nudgeWarns(payload)) reportState.phoneWarningAt = Date.now();
    void this.requestReport();
  }

  // The last word when the page closes: a keep-alive report that the page is gone.
  pageClosedArgs(): Record<string, unknown> | null {
    const link = linkState.current;
    if (!link || linkState.stopped) return null;
    return {
      p_id: link.id,
      p_secret: link.secret,
      p_state: "not_sharing",
      p_reason: "page closed",
      p_screens: reportedScreens(this.parts.readings.screenCount()),
    };
  }
}
