// Binds the reading checks (computer reading, warnings and counts, screen change) to the page's
// link and reporting state, and plugs them into the checks port that reporting reads.

import { type ChecksPort, checks as port, plugChecks } from "../link/checks-port";
import { requestReport } from "../link/report";
import { linkState, settingsState, zelkInRunning, zelkInState } from "../link/state";
import { computer, screensRaw } from "../src/host";
import { readImagePack } from "../src/imagepack";
import { ComputerChecks } from "./computer";
import { pageStorage } from "./counts";
import { frontShowsStudy } from "./matching";
import { ScreenChecks } from "./screens";
import { canvasSurface } from "./surface";
import { addressBarHooks, makeAddressBarReader } from "../src/checks/address-bar-page";
import type { ScreenPicture } from "./types";

export interface ReadingChecks {
  computer: ComputerChecks;
  screens: ScreenChecks;
}

export type ImagePackReader = (bytes: ArrayBuffer) => ScreenPicture[];

// The pictures of a `screens` reply; the pixels stay views into the reply.
export const screenPictures: ImagePackReader = (bytes) =>
  readImagePack(bytes).map(({ width, height, rgba }) => ({ width, height, data: rgba }));

export function createReadingChecks(readImagePack: ImagePackReader): ReadingChecks {
  const parts = {} as ReadingChecks;
  parts.computer = new ComputerChecks({
    now: () => Date.now(),
    computer: () => computer(),
    storage: pageStorage(),
    zelkInRunning: () => zelkInRunning(),
    heldZelkInId: () => zelkInState.running?.id ?? null,
    studySites: () => zelkInState.studySites,
    chainBelongsTo: (id) => port.chain()?.zelkInId === id,
    settings: () => (linkState.current && settingsState.loaded ? linkState.current : null),
    requestReport: () => requestReport(),
    liveFlag: () => parts.screens.liveFlag,
  });
  parts.screens = new ScreenChecks({
    now: () => Date.now(),
    screens: () => screensRaw(),
    readImagePack,
    makeSurface: canvasSurface,
    zelkInRunning: () => zelkInRunning(),
    lastReading: () => parts.computer.lastReading,
    linkSettings: () => linkState.current,
  });
  return parts;
}

// What reporting reads from these checks. The lifecycle entries call whatever was plugged
// before them too, so the snapshot side can plug its own part in either order.
export function readingPortParts(c: ReadingChecks, before: ChecksPort = port): Partial<ChecksPort> {
  const { zelkInStarted, zelkInEnded, dropReadings } = before;
  return {
    readingHeld: () => c.computer.lastReading !== null,
    lastReadingAt: () => c.computer.lastReadingAt,
    lastScreensAt: () => c.screens.screenListAt,
    screenCount: () => c.screens.screenList?.length ?? null,
    keysSeparate: () => c.computer.lastReading?.idle.separate ?? null,
    openList: () => c.computer.openList,
    shadowCount: () => c.screens.shadowCount,
    counted: () => c.computer.tracker.counted(),
    warnings: () => c.computer.tracker.warnings(),
    countsRecord: () => c.computer.counts,
    readComputer: () => c.computer.readComputer(),
    computerBusy: () => c.computer.inProgress,
    readScreens: () => c.screens.readScreens(),
    screensBusy: () => c.screens.inProgress,
    frontShowsStudy: (study, sites) => {
      const reading = c.computer.lastReading;
      return reading !== null && frontShowsStudy(reading, study, sites);
    },
    dropReadings: () => {
      dropReadings();
      c.computer.dropReading();
      c.screens.dropScreens();
    },
    zelkInStarted: (id, link) => {
      zelkInStarted(id, link);
      c.computer.zelkInStarted(id);
      c.screens.zelkInStarted();
    },
    zelkInEnded: () => {
      zelkInEnded();
      c.computer.zelkInEnded();
    },
  };
}

let plugged: ReadingChecks | null = null;

// The checks plugged at start-up, for the later checks that hook into them (address memory,
// activity, video prompt, snapshot pictures); null before start-up.
export function pluggedReadingChecks(): ReadingChecks | null {
  return plugged;
}

export function plugReadingChecks(readImagePack: ImagePackReader = screenPictures): ReadingChecks {
  const c = createReadingChecks(readImagePack);
  c.computer.hooks = { ...c.computer.hooks, ...addressBarHooks(makeAddressBarReader()) };
  plugChecks(readingPortParts(c));
  plugged = c;
  return c;
}
