// For unit tests: the link side of the page built as the composition root builds it, over the
// installed FakeBackend, with a fake of the checks whose entries a test replaces as it needs.

import { permissions, updateNow } from "../host";
import { installedBackend } from "./fake-backend";
import { Jobs } from "./jobs";
import { Link } from "./link";
import { NudgeChannel } from "./nudge";
import type {
  Activity,
  ChainSource,
  ChecksStoppedTimer,
  CountsView,
  DisputeSender,
  OpenEntry,
  ReadingJobs,
  Readings,
  SnapshotTaker,
  TrackedItem,
  VideoPrompt,
  ZelkInPart,
} from "./parts";
import { Reporting } from "./report";
import { Settings } from "./settings";
import { ZelkIns } from "./zelk-ins";

// A page that has read nothing.
export function blankChecks() {
  return {
    readingHeld: (): boolean => false,
    lastReadingAt: (): number => 0,
    lastScreensAt: (): number => 0,
    screenCount: (): number | null => null,
    keysSeparate: (): boolean | null => null,
    openList: (): OpenEntry[] => [],
    shadowCount: (): number => 0,
    counted: (): TrackedItem[] => [],
    warnings: (): TrackedItem[] => [],
    countsRecord: (): CountsView | null => null,
    frontShowsStudy: (_study: readonly string[], _sites: readonly string[]): boolean => false,
    readComputer: async (): Promise<void> => {},
    computerBusy: (): boolean => false,
    readScreens: async (): Promise<void> => {},
    screensBusy: (): boolean => false,
    chain: (): ReturnType<ChainSource["chain"]> => null,
    lastActiveAt: (): number | null => null,
    lastTypedAt: (): number | null => null,
    keepSnapshotsFor: (_ms: number): void => {},
    markSnapshots: (_now: number): void => {},
    sendDisputes: (..._a: Parameters<DisputeSender["sendDisputes"]>): void => {},
    checksStoppedStep: (_now: number): void => {},
    checksStopped: (): ReturnType<ChecksStoppedTimer["checksStopped"]> => ({ since: null, counted: false }),
    videoPrompt: (): ReturnType<VideoPrompt["videoPrompt"]> => ({ promptFor: null, note: null, cancelling: false }),
    acceptVideoPrompt: (): void => {},
    cancelZelkIn: async (): Promise<void> => {},
  } satisfies Readings & ReadingJobs & ChainSource & Activity & SnapshotTaker & DisputeSender & ChecksStoppedTimer & VideoPrompt;
}

export type FakeChecks = ReturnType<typeof blankChecks> & ZelkInPart;

// Reporting whose report turn a test may replace.
export class TestReporting extends Reporting {
  turnForTests: (() => Promise<void>) | null = null;

  override reportTurn(): Promise<void> {
    return this.turnForTests ? this.turnForTests() : super.reportTurn();
  }
}

export interface TestPage {
  checks: FakeChecks;
  zelkIns: ZelkIns;
  settings: Settings;
  phone: NudgeChannel;
  link: Link;
  reporting: TestReporting;
  jobs: Jobs;
  renders: number;
}

export interface TestPageParts {
  readings?: Readings & ReadingJobs;
  chain?: ChainSource;
  // The zelk in's lifecycle list; the fake checks alone by default.
  lifecycle?: ZelkInPart[];
}

export function testPage(over: TestPageParts = {}): TestPage {
  const checks: FakeChecks = blankChecks();
  const backend = installedBackend;
  const readings = over.readings ?? checks;
  const chain = over.chain ?? checks;
  const zelkIns = new ZelkIns(over.lifecycle ?? [checks]);
  const settings = new Settings({ backend, snapshots: checks });
  const phone = new NudgeChannel(() => backend.client, (payload) => reporting.onPhoneNudge(payload));
  const requestReport = () => void reporting.requestReport();
  const render = () => void (page.renders += 1);
  const link = new Link({ backend, settings, zelkIns, phone, requestReport, render });
  const reporting = new TestReporting({
    backend, readings, chain, activity: checks, disputes: checks, zelkIns, link, phone,
    updateNow, render,
  });
  const jobs = new Jobs({
    reporting, link, settings, readings, zelkIns, activity: checks, snapshots: checks, checksStopped: checks,
    permissions, render,
  });
  const page: TestPage = { checks, zelkIns, settings, phone, link, reporting, jobs, renders: 0 };
  return page;
}

// Replaces entries of the page's fake checks.
export function useChecks(page: TestPage, parts: Partial<FakeChecks>): void {
  Object.assign(page.checks, parts);
}
