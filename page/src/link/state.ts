// The page's link and reporting state, one object per concern. Everything here is plain data
// plus small pure reads of it, so the render, the checks and the tests can all import it
// without pulling in the backend client.

export interface ScreenApp {
  name: string;
  win: string[];
  mac: string[];
  linux: string[];
}

export type ChangeMode = "off" | "shadow" | "live";

export interface ScreenSettings {
  blocklist: string[];
  apps: ScreenApp[];
  sites: string[];
  appUrl: string;
  changeMode: ChangeMode;
  changeSeconds: number;
  changeShare: number;
  memorySeconds: number;
  memoryEverySeconds: number;
  warningSeconds: number;
  lostSeconds: number;
  reshareSeconds: number;
  snapshotSeconds: number;
  warningAllowance: number;
}

// The persisted link; field order is the stored JSON's order.
export interface LinkRecord {
  id: string;
  code: string;
  secret: string;
  createdAt: number;
  expiresInSeconds: number;
  claimed: boolean;
  username: string | null;
}

// The current link: the record with the settings merged in. A restored link carries only some
// settings until the first fetch; every user of a missing field takes its default.
export type CurrentLink = LinkRecord & Partial<ScreenSettings>;

export interface AgreementState {
  needed: boolean;
  version: number;
  termsUrl: string;
  privacyUrl: string;
}

export interface PermissionState {
  screen: boolean;
  accessibility: boolean;
}

export interface RunningZelkIn {
  id: string;
  // On the backend's clock.
  endsAt: number;
}

export interface EndedZelkIn {
  id: string;
  // On the laptop clock.
  until: number;
}

export const linkState = {
  current: null as CurrentLink | null,
  // As in the last successful report reply; false from start-up and from each new link.
  claimed: false,
  username: null as string | null,
  // A report for this link has succeeded.
  heard: false,
  making: false,
  makingStartedAt: 0,
  stopped: false,
  message: null as string | null,
  agreement: null as AgreementState | null,
  agreeSaving: false,
  agreeMessage: null as string | null,
  // The QR picture of the current code as a data address, "" while none is drawn.
  qrDataUrl: "",
  qrCode: "",
  // The program's version text, asked once at load; null when the host did not say.
  version: null as string | null,
};

export const settingsState = {
  loaded: false,
  // When the last settings fetch began (0: never).
  lastFetchAt: 0,
};

export const reportState = {
  serverOffset: 0,
  lastTurnAt: 0,
  lastReportOk: 0,
  lastReportError: null as string | null,
  offlineSince: null as number | null,
  reconnectedAt: 0,
  inFlight: false,
  queued: false,
  extrasOn: true,
  changeFieldsOn: true,
  lastStatusKey: "",
  lastNudgeKey: "",
  watching: true,
  updateNeeded: false,
  // The update was started for the current need; cleared when no update is needed.
  updateStarted: false,
  permissions: { screen: true, accessibility: true } as PermissionState,
  lastPermissionCheck: 0,
  phoneWarningAt: 0,
  // Reports sent so far; each report is numbered by it when sent.
  reportsSent: 0,
};

export const zelkInState = {
  running: null as RunningZelkIn | null,
  recent: null as EndedZelkIn | null,
  studySites: [] as string[],
  // Zelk ins this page cancelled, each with the number of the last report sent before its
  // cancel finished: a reply to such a report may still name it and must not start it again.
  cancelled: new Map<string, number>(),
};

export function serverNow(now = Date.now()): number {
  return now + reportState.serverOffset;
}

// A zelk in runs while one is held and the backend's clock is before its end.
export function zelkInRunning(now = Date.now()): boolean {
  const z = zelkInState.running;
  return z !== null && serverNow(now) < z.endsAt;
}

// Claimed in memory or in the link's stored value.
export function claimedAnywhere(): boolean {
  return linkState.claimed || linkState.current?.claimed === true;
}

// The stored claim says linked but no reply has confirmed it yet.
export function linking(): boolean {
  return linkState.current?.claimed === true && !linkState.heard;
}

// An installed update restarts the program only when that interrupts no zelk in: none is held, and
// no stored claim still waits for the backend's word on whether one runs.
export function restartAllowed(): boolean {
  return zelkInState.running === null && !linking();
}

// Restores every value to its load-time state; used by the unit tests.
export function resetLinkStateForTests(): void {
  Object.assign(linkState, {
    current: null, claimed: false, username: null, heard: false, making: false, makingStartedAt: 0,
    stopped: false, message: null, agreement: null, agreeSaving: false, agreeMessage: null,
    qrDataUrl: "", qrCode: "", version: null,
  });
  Object.assign(settingsState, { loaded: false, lastFetchAt: 0 });
  Object.assign(reportState, {
    serverOffset: 0, lastTurnAt: 0, lastReportOk: 0, lastReportError: null, offlineSince: null,
    reconnectedAt: 0, inFlight: false, queued: false, extrasOn: true, changeFieldsOn: true,
    lastStatusKey: "", lastNudgeKey: "", watching: true, updateNeeded: false, updateStarted: false,
    permissions: { screen: true, accessibility: true }, lastPermissionCheck: 0, phoneWarningAt: 0, reportsSent: 0,
  });
  Object.assign(zelkInState, { running: null, recent: null, studySites: [], cancelled: new Map() });
}
