// The page's composition root: builds every part of the page and hands each what it needs.
// Start here to see what the page is made of; no part reaches another in any other way.

import * as host from "./host";
import { pageStorage } from "./host/storage";
import type { SurfaceFactory } from "./checks/screens/change";
import type { KeyValueStorage } from "./checks/computer/counts";
import { canvasSurface } from "./checks/screens/surface";
import { ActivityCheck } from "./checks/computer/activity";
import { ChecksStoppedCheck } from "./checks/computer/checks-stopped";
import { ReadingChecks, screenPictures } from "./checks/computer/readings";
import { VideoPromptCheck } from "./checks/computer/video-prompt";
import { signedUploader } from "./checks/evidence/disputes";
import { createEvidence } from "./checks/evidence/evidence";
import { type JpegEncoder, workerEncoder } from "./checks/evidence/jpeg";
import type { TextReading } from "./checks/addresses/address-bar";
import { addressBarHooks, loadTextReader, makeAddressBarReader } from "./checks/addresses/address-bar-page";
import { browserAddresses, exposeDiagnostics } from "./checks/addresses/diagnostics";
import { SnapshotChain } from "./checks/evidence/snapshot-chain";
import { type SnapshotStore, snapshotError, snapshotStore } from "./checks/evidence/store";
import { BACKEND_URL, PUBLISHABLE_KEY } from "./config";
import { Backend, beaconProcedure, configured, errorText, makeClient } from "./link/backend";
import { Jobs } from "./link/jobs";
import { exposeJobTimes, jobTimes } from "./link/job-times";
import { Link } from "./link/link";
import { NudgeChannel } from "./link/nudge";
import { Reporting } from "./link/report";
import { setting, Settings } from "./link/settings";
import { linkState, reportState, restartAllowed, settingsState, zelkInRunning, zelkInState } from "./link/state";
import { startBeat, type Ticker } from "./link/ticker";
import { ZelkIns } from "./link/zelk-ins";
import { checkElements, showConfigError, wireAutostart, wireControls, writeStorageSummary } from "./views/controls";
import { createViews } from "./views";

// What the parts are built on: the backend client, the host's commands, the web view's storage
// and document.
export interface PageEnv {
  backend: Backend;
  host: Pick<typeof host, "computer" | "screensRaw" | "windowTop" | "onTop" | "permissions" | "updateNow">;
  storage: KeyValueStorage | null;
  makeSurface: SurfaceFactory;
  snapshots: SnapshotStore;
  encodeJpeg: JpegEncoder;
  // Loads the OCR engine's code and makes the address bar's text reader, at the first read.
  makeTextReader: () => Promise<TextReading>;
  document: Document;
}

// The change meter's drawing, counted apart from the rest of the screen job.
function timedSurface(makeSurface: SurfaceFactory): SurfaceFactory {
  return (width, height) => {
    const surface = makeSurface(width, height);
    return surface && { draw: (picture) => jobTimes.time("screens: change, drawing the thumbnail", () => surface.draw(picture)) };
  };
}

export function buildPage(env: PageEnv) {
  const { backend } = env;

  // The checks.
  const chain = new SnapshotChain(env.snapshots, { isHeld: (id) => zelkInState.running?.id === id, errorText });
  const evidence = createEvidence({
    zelkInRunning,
    heldZelkInId: () => zelkInState.running?.id ?? null,
    linkId: () => linkState.current?.id ?? null,
    memoryEverySeconds: () => linkState.current?.memoryEverySeconds,
    serverOffset: () => reportState.serverOffset,
    errorText,
    store: env.snapshots,
    encodeJpeg: env.encodeJpeg,
    upload: signedUploader(() => backend.client),
    callProcedure: (name, args) => backend.call(name, args),
  });
  const addressBar = makeAddressBarReader(env.host.windowTop, env.makeTextReader);
  const readings = new ReadingChecks({
    host: {
      computer: () => jobTimes.time("computer: ask, until the reading (wall)", env.host.computer),
      screens: (since) => jobTimes.time("screens: ask, until the pack (wall)", () => env.host.screensRaw(since)),
    },
    readScreens: (bytes, held) => jobTimes.time("screens: read the pack", () => screenPictures(bytes, held)),
    makeSurface: timedSurface(env.makeSurface),
    storage: env.storage,
    chain,
    requestReport,
    computerHooks: {
      ...addressBarHooks(addressBar),
      evaluateActivity: (t) => activity.evaluateActivity(t),
      checkVideoPrompt: (text) => videoPrompt.checkVideoPrompt(text),
      timed: (part, work) => jobTimes.time(part, work),
    },
    screenHooks: {
      takeSnapshots: (screens, t) =>
        jobTimes.time("screens: snapshot pictures (wall)", () => evidence.takePictures(screens, t)),
    },
  });
  const activity = new ActivityCheck({
    lastReading: () => readings.computer.lastReading,
    lastChangeAt: () => readings.screens.lastChangeAt,
    zelkInRunning: () => zelkInRunning(),
    requestReport: () => reporting.requestReportCarried(),
    nudgePhone: () => phone.nudge(),
  });
  const checksStopped = new ChecksStoppedCheck({
    ready: (now) => reporting.readingsFresh(now) && settingsState.loaded,
    zelkInRunning: (now) => zelkInRunning(now),
    claimedLink: () => linkState.current !== null && linkState.claimed,
    reshareSeconds: () => setting("reshareSeconds"),
    chainCurrent: () => zelkInState.running !== null && chain.chain()?.zelkInId === zelkInState.running.id,
    countDistraction: (reason) => readings.computer.countDistraction(reason),
  });
  const videoPrompt = new VideoPromptCheck({
    storage: env.storage,
    runningZelkInId: () => (zelkInRunning() ? (zelkInState.running?.id ?? null) : null),
    heldZelkInId: () => zelkInState.running?.id ?? null,
    link: () => linkState.current,
    callProcedure: (name, args) => backend.call(name, args),
    errorText,
    nudge: () => phone.nudge(),
    endZelkIn: () => zelkIns.endCancelled(),
    render,
  });

  // Every check's part in the zelk in's lifecycle, called in this order.
  const zelkIns = new ZelkIns([evidence, chain, readings, checksStopped, videoPrompt]);

  // The link to the account, reporting and the scheduler's jobs.
  const settings = new Settings({ backend, snapshots: evidence });
  const phone = new NudgeChannel(() => backend.client, (payload) => reporting.onPhoneNudge(payload));
  const link = new Link({ backend, settings, zelkIns, phone, requestReport, render });
  const { updateNow, permissions } = env.host;
  const reporting = new Reporting({ backend, readings, chain, activity, disputes: evidence, zelkIns, link, phone, updateNow, render });
  const jobs = new Jobs({
    reporting, link, settings, readings, activity, checksStopped, snapshots: evidence, zelkIns, permissions, render,
  });

  // What the window shows.
  const views = createViews(env.document, env.host.onTop, { reporting, readings, checksStopped, videoPrompt, snapshotError });

  function requestReport(): void {
    void reporting.requestReport();
  }
  // For the user's own diagnostic tool, asked through the host.
  function diagnostics() {
    return browserAddresses(readings.computer.hostReading(), addressBar, Date.now());
  }
  function render(): void {
    jobTimes.time("render", () => views.render());
  }

  return {
    chain, evidence, addressBar, readings, activity, checksStopped, videoPrompt, zelkIns, settings, phone, link, reporting,
    jobs, render, diagnostics,
  };
}

export type Page = ReturnType<typeof buildPage>;

export interface StartedPage {
  page: Page;
  ticker: Ticker;
  stopBeat: () => void;
}

// Run once when the page has loaded (error reporting is already on). A build without a backend
// shows a note and starts nothing.
export async function startPage(workerAddress: string | URL): Promise<StartedPage | null> {
  checkElements();
  if (!configured) {
    showConfigError();
    return null;
  }
  const page = buildPage({
    backend: new Backend(makeClient(BACKEND_URL, PUBLISHABLE_KEY)),
    host,
    storage: pageStorage(),
    makeSurface: canvasSurface,
    snapshots: snapshotStore,
    encodeJpeg: workerEncoder(new URL("jpeg.worker.js", import.meta.url)),
    makeTextReader: () => loadTextReader(),
    document,
  });
  const { link, reporting, render } = page;
  exposeDiagnostics(window, page.diagnostics);
  exposeJobTimes(window);
  wireControls({ link, videoPrompt: page.videoPrompt, askPermission: host.askPermission, openLink: host.openLink, render });
  void wireAutostart(host.autostart);
  void writeStorageSummary(page.chain);
  await link.restoreLink();
  // Asked before an installed update restarts the program; only once the stored link is known.
  host.exposeRestartQuery(window, restartAllowed);
  window.addEventListener("pagehide", () => {
    const args = reporting.pageClosedArgs();
    if (args) beaconProcedure("screen_link_report", args);
  });
  void host.updateNow();
  const ticker = page.jobs.startTicker();
  page.chain.purgeDaily(ticker);
  const stopBeat = startBeat(ticker, workerAddress);
  render();
  return { page, ticker, stopBeat };
}
