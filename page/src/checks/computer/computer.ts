// The computer-reading job and its evaluation step: each reading of the laptop turns found names
// into warnings, and names still found when their warning falls due into counted distractions.

import { type CountsRecord, type KeyValueStorage, addDistraction, countsForZelkIn, writeStoredCounts } from "./counts";
import { foundNames, openList, readingText, siteNames } from "./matching";
import { WarningTracker } from "./tracker";
import {
  type CheckSettings,
  type ComputerReading,
  DEFAULT_WARNING_ALLOWANCE,
  DEFAULT_WARNING_SECONDS,
  type OpenEntry,
  parseComputerReading,
} from "../types";

export const LIVE_CHANGE_NAME = "unidentified screen activity";

// What the computer checks read from the rest of the page.
export interface ComputerEnv {
  now(): number;
  // The host command `computer`; its untyped reply is checked here.
  computer(): Promise<unknown>;
  storage: KeyValueStorage | null;
  // A zelk in is held and the backend's clock is before its end.
  zelkInRunning(): boolean;
  // The id of the held zelk in, running or not; null when none is held.
  heldZelkInId(): string | null;
  studySites(): readonly string[];
  // Whether the snapshot chain has been re-read for this zelk in.
  chainBelongsTo(zelkInId: string): boolean;
  // The link's settings while a link exists and settings are loaded; null otherwise.
  settings(): CheckSettings | null;
  requestReport(): unknown;
  // The live change mode's flag.
  liveFlag(): boolean;
}

// Later checks plug in here; each hook is optional and left out until that check exists.
export interface ReadingHooks {
  // The address-bar reader's memory: the address last read for a window title.
  rememberedAddress?(title: string): string | undefined;
  // The address-bar reader: whether a read is under way, and a reading to look at, as the host
  // gave it (not awaited).
  addressReadBusy?(): boolean;
  offerToAddressReader?(reading: ComputerReading, t: number): void;
  evaluateActivity?(t: number): void;
  // Given the reading text, not lower-cased.
  checkVideoPrompt?(text: string): void;
  // Counts the time of one part of the job, for the cost benchmark.
  timed?<T>(part: string, work: () => T): T;
}

export function warningMs(settings: CheckSettings | null): number {
  return (settings?.warningSeconds ?? DEFAULT_WARNING_SECONDS) * 1000;
}

export class ComputerChecks {
  readonly tracker = new WarningTracker();
  counts: CountsRecord | null = null;
  lastReading: ComputerReading | null = null;
  lastReadingAt = 0;
  // The addresses of `lastReading`'s windows as the host gave them, before the memory filled any.
  private hostUrls: string[] = [];
  openList: OpenEntry[] = [];
  inProgress = false;
  hooks: ReadingHooks = {};
  // The zelk in whose allowance `tracker.used` counts.
  private allowanceFor: string | null = null;
  private holdReports = false;
  private reportHeld = false;

  constructor(private readonly env: ComputerEnv) {}

  // The computer-reading job; a call while one runs returns at once.
  async readComputer(): Promise<void> {
    if (this.inProgress) return;
    this.inProgress = true;
    try {
      const reply = await this.env.computer();
      const time = this.hooks.timed ?? (<T>(_part: string, work: () => T) => work());
      const reading = time("computer: check the reading", () => parseComputerReading(reply));
      const hostUrls = reading.windows.map((w) => w.url);
      const remembered = this.hooks.rememberedAddress;
      if (remembered) {
        for (const w of reading.windows) {
          if (w.url !== "") continue;
          const address = remembered(w.title);
          if (address) w.url = address;
        }
      }
      const t = this.env.now();
      this.lastReading = reading;
      this.lastReadingAt = t;
      this.hostUrls = hostUrls;
      if (this.hooks.offerToAddressReader && !this.hooks.addressReadBusy?.()) {
        const offer = this.hooks.offerToAddressReader;
        time("computer: address bars", () => offer(this.hostReading()!, t));
      }
      if (this.hooks.evaluateActivity) time("computer: activity", () => this.hooks.evaluateActivity!(t));
      const settings = this.env.settings();
      if (settings) time("computer: matching and warnings", () => this.evaluateReading(t, settings));
    } catch (error) {
      console.error("Reading the computer failed", error);
    } finally {
      this.inProgress = false;
    }
  }

  evaluateReading(now: number, settings: CheckSettings): void {
    // Reports asked for on the way are sent once the step is through, so that a report never
    // carries a tracker caught halfway.
    this.holdReports = true;
    try {
      this.evaluateSteps(now, settings);
    } finally {
      this.holdReports = false;
      if (this.reportHeld) {
        this.reportHeld = false;
        this.request();
      }
    }
  }

  private evaluateSteps(now: number, settings: CheckSettings): void {
    const reading = this.lastReading;
    if (!reading) return;
    const running = this.env.zelkInRunning();
    const found = new Set(foundNames(reading, settings));
    this.openList = openList(found, siteNames(reading, found, settings.sites ?? []));
    if (running) for (const s of this.env.studySites()) found.delete(s);
    if (this.env.liveFlag()) found.add(LIVE_CHANGE_NAME);

    const due = new Set(this.tracker.due(now, warningMs(settings)).map((item) => item.key));
    for (const item of this.tracker.warnings()) {
      if (due.has(item.key)) {
        if (this.tracker.settle(item.key, found.has(item.key), running, now) === "counted") {
          this.countDistraction(item.key);
        }
      } else if (!found.has(item.key)) {
        this.tracker.settle(item.key, false, running, now);
      }
    }
    this.trackFound([...found]);
    for (const item of this.tracker.counted()) if (!found.has(item.key)) this.tracker.gone(item.key);
    const video = this.hooks.checkVideoPrompt;
    if (video) (this.hooks.timed ?? ((_p, work) => work()))("computer: video prompt", () => video(readingText(reading)));
  }

  trackFound(names: readonly string[]): void {
    const n = this.env.now();
    const warningsBefore = this.tracker.warnings().length;
    for (const name of names) {
      if (!this.tracker.has(name) && this.allowanceUsedUp()) {
        this.tracker.count(name, n);
        this.countDistraction(name);
      } else {
        this.tracker.found(name, n);
      }
    }
    if (this.tracker.warnings().length > warningsBefore) this.request();
  }

  allowanceUsedUp(): boolean {
    const id = this.env.heldZelkInId();
    if (id === null || !this.env.zelkInRunning() || !this.env.chainBelongsTo(id)) return false;
    if (this.allowanceFor !== id) {
      this.allowanceFor = id;
      this.tracker.used = 0;
    }
    const allowance = this.env.settings()?.warningAllowance ?? DEFAULT_WARNING_ALLOWANCE;
    return this.tracker.used >= allowance;
  }

  // Counts only into the record of the held zelk in; anything else is not a counted distraction.
  countDistraction(reason: string): void {
    const record = this.counts;
    if (!record || record.zelkInId !== this.env.heldZelkInId()) return;
    addDistraction(record, reason);
    writeStoredCounts(this.env.storage, record);
    this.request();
  }

  zelkInStarted(zelkInId: string): void {
    this.tracker.clear();
    this.counts = countsForZelkIn(this.env.storage, zelkInId);
  }

  zelkInEnded(): void {
    this.tracker.clear();
  }

  // The last reading as the host gave it, for the diagnostics; null when there is none.
  hostReading(): ComputerReading | null {
    const reading = this.lastReading;
    if (!reading) return null;
    return { ...reading, windows: reading.windows.map((w, i) => ({ ...w, url: this.hostUrls[i] ?? w.url })) };
  }

  // The reading gate shut while no zelk in runs.
  dropReading(): void {
    this.lastReading = null;
    this.hostUrls = [];
    this.openList = [];
    this.tracker.clear();
  }

  private request(): void {
    if (this.holdReports) {
      this.reportHeld = true;
      return;
    }
    try {
      const pending = this.env.requestReport();
      if (pending instanceof Promise) pending.catch((error) => console.error("Report request failed", error));
    } catch (error) {
      console.error("Report request failed", error);
    }
  }
}
