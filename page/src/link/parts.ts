// What the link, reporting, the scheduler and the views read from and ask of the checks: one
// small interface per concern. The checks implement them; the composition root (../main.ts)
// hands each consumer the implementations it needs, and unit tests hand it fakes the same way.
// Every interface a consumer takes is required: a check that is not built cannot be wired.

import type { CurrentLink } from "./state";

export interface TrackedItem {
  key: string;
  phase: "warning" | "counted";
  since: number;
}

export interface CountsView {
  zelkInId: string;
  distractions: number;
  reasons: string[];
}

export interface ChainView {
  zelkInId: string;
  linkId: string;
  count: number;
  // Lower-case hex; null for an empty chain.
  fingerprint: string | null;
}

export interface OpenEntry {
  name: string;
  // Whether the name was found as a site.
  site: boolean;
}

// The held computer and screen readings, the warning tracker and the counted distractions.
export interface Readings {
  readingHeld(): boolean;
  // Laptop clock, ms; 0 before the first reading.
  lastReadingAt(): number;
  lastScreensAt(): number;
  // Screens in the last screen reading, null when none is held.
  screenCount(): number | null;
  // `separate` of the held reading's idle times, null when no reading is held.
  keysSeparate(): boolean | null;
  openList(): OpenEntry[];
  // Change-mode counts of the running zelk in in shadow mode.
  shadowCount(): number;
  // The warning tracker, each list in item order.
  counted(): TrackedItem[];
  warnings(): TrackedItem[];
  // The counted distractions of the held (or last) zelk in, or null.
  countsRecord(): CountsView | null;
  // Whether the held reading's front window shows a study site.
  frontShowsStudy(studySites: readonly string[], sites: readonly string[]): boolean;
}

// The reading jobs the periodic job starts while the reading gate is open. Each call while its
// job runs returns at once.
export interface ReadingJobs {
  readComputer(): Promise<void>;
  computerBusy(): boolean;
  readScreens(): Promise<void>;
  screensBusy(): boolean;
}

// The fingerprint chain of the running zelk in's snapshots.
export interface ChainSource {
  // Null while the chain is being re-read or no zelk in is held.
  chain(): ChainView | null;
}

// The snapshot store at start-up: purge old snapshots, then count what is kept.
export interface SnapshotStorage {
  storageSummary(): Promise<{ count: number; bytes: number }>;
}

// When the laptop was last used, for the report's ages and the report cadence.
export interface Activity {
  // Laptop clock, ms; null while unknown.
  lastActiveAt(): number | null;
  lastTypedAt(): number | null;
}

// Snapshot pictures: their memory length, and the marks that ask for them.
export interface SnapshotTaker {
  keepSnapshotsFor(ms: number): void;
  markSnapshots(now: number): void;
}

// Uploads the dispute bundles a report reply asks for.
export interface DisputeSender {
  sendDisputes(link: CurrentLink, uploads: unknown[]): void;
}

// The checks-stopped timer: stepped once a second; what the views show of it.
export interface ChecksStoppedTimer {
  checksStoppedStep(now: number): void;
  checksStopped(): { since: number | null; counted: boolean };
}

// The video prompt: what the views show of it and its two buttons.
export interface VideoPrompt {
  videoPrompt(): { promptFor: string | null; note: string | null; cancelling: boolean };
  acceptVideoPrompt(): void;
  cancelZelkIn(): Promise<void>;
}

// A check's part in the zelk in's lifecycle. Every part gets every call, in the order of the
// list the composition root builds (see zelk-ins.ts).
export interface ZelkInPart {
  zelkInStarted?(id: string, link: CurrentLink | null): void;
  zelkInEnded?(): void;
  // The reading gate shut with no zelk in running: forget what was read.
  readingGateShut?(): void;
}
