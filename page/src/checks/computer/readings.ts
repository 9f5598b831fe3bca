// The reading checks (computer reading, warnings and counts, screen change) bound to the page's
// link and zelk in state, as the link, reporting and the scheduler see them.

import type { ChainSource, OpenEntry, ReadingJobs, Readings, TrackedItem, ZelkInPart } from "../../link/parts";
import { linkState, settingsState, zelkInRunning, zelkInState } from "../../link/state";
import { readScreenReply } from "../../host/imagepack";
import { ComputerChecks, type ReadingHooks } from "./computer";
import type { KeyValueStorage } from "./counts";
import type { SurfaceFactory } from "../screens/change";
import { frontShowsStudy } from "./matching";
import { ScreenChecks, type ScreenHooks } from "../screens/screens";
import type { CountsRecord } from "./counts";
import type { ScreenPicture } from "../types";

export interface ScreenList {
  // Names these pictures for the host's next call; 0 names nothing.
  generation: number;
  pictures: ScreenPicture[];
}

// Reads a `screens` reply given the pictures held from the reply its call named (null: none).
export type ScreenReader = (bytes: ArrayBuffer, held: readonly ScreenPicture[] | null) => ScreenList;

// The pictures of a `screens` reply. Real pictures stay views into the reply; a screen sent as
// unchanged is the held picture of its position, the very same object. One the page does not hold
// at that size is damage: the list ends there and the reply's name is dropped, so the next reply
// is whole.
export const screenPictures: ScreenReader = (bytes, held) => {
  const { generation, screens } = readScreenReply(bytes);
  const pictures: ScreenPicture[] = [];
  for (const screen of screens) {
    if ("unchanged" in screen) {
      const kept = held?.[pictures.length];
      if (!kept || kept.width !== screen.width || kept.height !== screen.height) return { generation: 0, pictures };
      pictures.push(kept);
    } else {
      pictures.push({ width: screen.width, height: screen.height, data: screen.rgba });
    }
  }
  return { generation, pictures };
};

export interface ReadingParts {
  // The host commands `computer` and `screens` (given the generation of the held screen list).
  host: { computer(): Promise<unknown>; screens(since: number): Promise<ArrayBuffer> };
  readScreens: ScreenReader;
  makeSurface: SurfaceFactory;
  storage: KeyValueStorage | null;
  // The allowance counts only once the snapshot chain belongs to the zelk in.
  chain: ChainSource;
  requestReport(): unknown;
  // Later checks that hook into each reading (address memory, activity, video prompt, snapshot
  // pictures); each hook is left out until its check exists.
  computerHooks?: ReadingHooks;
  screenHooks?: ScreenHooks;
}

export class ReadingChecks implements Readings, ReadingJobs, ZelkInPart {
  readonly computer: ComputerChecks;
  readonly screens: ScreenChecks;

  constructor(parts: ReadingParts) {
    this.computer = new ComputerChecks({
      now: () => Date.now(),
      computer: () => parts.host.computer(),
      storage: parts.storage,
      zelkInRunning: () => zelkInRunning(),
      heldZelkInId: () => zelkInState.running?.id ?? null,
      studySites: () => zelkInState.studySites,
      chainBelongsTo: (id) => parts.chain.chain()?.zelkInId === id,
      settings: () => (linkState.current && settingsState.loaded ? linkState.current : null),
      requestReport: () => parts.requestReport(),
      liveFlag: () => this.screens.liveFlag,
    });
    if (parts.computerHooks) this.computer.hooks = parts.computerHooks;
    this.screens = new ScreenChecks({
      now: () => Date.now(),
      screens: (since) => parts.host.screens(since),
      readScreens: parts.readScreens,
      makeSurface: parts.makeSurface,
      zelkInRunning: () => zelkInRunning(),
      lastReading: () => this.computer.lastReading,
      linkSettings: () => linkState.current,
    });
    if (parts.screenHooks) this.screens.hooks = parts.screenHooks;
  }

  readingHeld(): boolean {
    return this.computer.lastReading !== null;
  }
  lastReadingAt(): number {
    return this.computer.lastReadingAt;
  }
  lastScreensAt(): number {
    return this.screens.screenListAt;
  }
  screenCount(): number | null {
    return this.screens.screenList?.length ?? null;
  }
  keysSeparate(): boolean | null {
    return this.computer.lastReading?.idle.separate ?? null;
  }
  openList(): OpenEntry[] {
    return this.computer.openList;
  }
  shadowCount(): number {
    return this.screens.shadowCount;
  }
  counted(): TrackedItem[] {
    return this.computer.tracker.counted();
  }
  warnings(): TrackedItem[] {
    return this.computer.tracker.warnings();
  }
  countsRecord(): CountsRecord | null {
    return this.computer.counts;
  }
  frontShowsStudy(studySites: readonly string[], sites: readonly string[]): boolean {
    const reading = this.computer.lastReading;
    return reading !== null && frontShowsStudy(reading, studySites, sites);
  }

  readComputer(): Promise<void> {
    return this.computer.readComputer();
  }
  computerBusy(): boolean {
    return this.computer.inProgress;
  }
  readScreens(): Promise<void> {
    return this.screens.readScreens();
  }
  screensBusy(): boolean {
    return this.screens.inProgress;
  }

  zelkInStarted(id: string): void {
    this.computer.zelkInStarted(id);
    this.screens.zelkInStarted();
  }
  zelkInEnded(): void {
    this.computer.zelkInEnded();
  }
  readingGateShut(): void {
    this.computer.dropReading();
    this.screens.dropScreens();
  }
}
