// What reporting needs from the checks (readings, warnings, counts, snapshots). The checks plug
// their functions in at start-up (see plug-checks.ts); until then, and in unit tests, the
// defaults below describe a page that has read nothing.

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

export interface ChecksPort {
  // Readings.
  readingHeld(): boolean;
  lastReadingAt(): number;
  lastScreensAt(): number;
  // Screens in the last screen reading, null when none is held.
  screenCount(): number | null;
  // `separate` of the held reading's idle times, null when no reading is held.
  keysSeparate(): boolean | null;
  openList(): OpenEntry[];
  shadowCount(): number;
  lastActiveAt(): number | null;
  lastTypedAt(): number | null;

  // Warning tracker, in item order.
  counted(): TrackedItem[];
  warnings(): TrackedItem[];

  countsRecord(): CountsView | null;
  chain(): ChainView | null;

  // Jobs of the periodic job.
  readComputer(): Promise<void>;
  computerBusy(): boolean;
  readScreens(): Promise<void>;
  screensBusy(): boolean;
  // The reading gate shut with no zelk in running: forget the reading, the screens, the open
  // list and the tracker.
  dropReadings(): void;
  checksStoppedStep(now: number): void;
  // Whether the held reading's front window shows a study site.
  frontShowsStudy(studySites: string[], sites: string[]): boolean;
  markSnapshots(now: number): void;

  // Zelk in lifecycle.
  zelkInStarted(id: string, link: CurrentLink | null): void;
  zelkInEnded(): void;
  keepSnapshotsFor(ms: number): void;
  sendDisputes(link: CurrentLink, uploads: unknown[]): void;

  // Start-up: purge snapshots older than 2 days, then count what is stored; null while the
  // snapshot store is not part of the page.
  storageSummary(): Promise<{ count: number; bytes: number } | null>;

  // The video prompt's two buttons.
  acceptVideoPrompt(): void;
  cancelZelkIn(): Promise<void>;
}

const noChecks: ChecksPort = {
  readingHeld: () => false,
  lastReadingAt: () => 0,
  lastScreensAt: () => 0,
  screenCount: () => null,
  keysSeparate: () => null,
  openList: () => [],
  shadowCount: () => 0,
  lastActiveAt: () => null,
  lastTypedAt: () => null,
  counted: () => [],
  warnings: () => [],
  countsRecord: () => null,
  chain: () => null,
  readComputer: async () => {},
  computerBusy: () => false,
  readScreens: async () => {},
  screensBusy: () => false,
  dropReadings: () => {},
  checksStoppedStep: () => {},
  frontShowsStudy: () => false,
  markSnapshots: () => {},
  zelkInStarted: () => {},
  zelkInEnded: () => {},
  keepSnapshotsFor: () => {},
  sendDisputes: () => {},
  storageSummary: async () => null,
  acceptVideoPrompt: () => {},
  cancelZelkIn: async () => {},
};

export const checks: ChecksPort = { ...noChecks };

export function plugChecks(parts: Partial<ChecksPort>): void {
  Object.assign(checks, parts);
}

export function unplugChecks(): void {
  Object.assign(checks, noChecks);
}
