// Everything the page's render reads, as one plain object. `gatherViewState` fills it from the
// page's state modules once per render; tests and benchmarks build it by hand.

export interface TrackedName {
  key: string;
  // Laptop clock, ms: when the warning began (or when the name was counted).
  since: number;
}

export interface ViewState {
  // Laptop clock and the backend's clock, ms.
  now: number;
  serverNow: number;

  stopped: boolean;
  // The current link, or null when there is none.
  link: {
    createdAt: number;
    expiresInSeconds: number;
    // The claim as stored with the link (used only to word "Linking…" until a reply is heard).
    storedClaimed: boolean;
  } | null;
  // The claim as in the last successful report reply.
  claimed: boolean;
  // A report for this link has succeeded.
  heard: boolean;
  // A link creation is in flight.
  making: boolean;
  linkMessage: string | null;
  username: string | null;
  blocklist: readonly string[];

  // The held zelk in; it runs while `serverNow` is before `endsAt` (backend clock).
  zelkIn: { id: string; endsAt: number } | null;
  agreement: { needed: boolean; termsUrl: string; privacyUrl: string } | null;
  agreeSaving: boolean;
  agreeMessage: string | null;

  // The warning tracker, each list in its own order.
  warnings: readonly TrackedName[];
  counted: readonly TrackedName[];
  warningSeconds: number;
  reshareSeconds: number;
  lostSeconds: number;
  checksStoppedSince: number | null;
  checksStoppedCounted: boolean;

  offlineSince: number | null;
  reconnectedAt: number;
  lastReportError: string | null;
  // A report has succeeded since start-up.
  reportSucceeded: boolean;

  // computeStatus of the reporting.
  status: { state: string; reason: string | null };
  permissions: { screen: boolean; accessibility: boolean };
  appUrl: string;

  readingsFresh: boolean;
  // Screens in the last screen reading, null when none is held.
  screenCount: number | null;
  // A computer reading has finished since start-up.
  computerReadDone: boolean;
  // `separate` of the held reading's idle times; null when no reading is held.
  keysSeparate: boolean | null;
  settingsLoaded: boolean;
  // Distractions of the counts record, when it belongs to the running zelk in; else null.
  distractions: number | null;
  studySites: readonly string[];
  snapshotError: string | null;

  video: { promptFor: string | null; note: string | null; cancelling: boolean };
}

export type ViewName = "stopped" | "link" | "agree" | "running";

export function zelkInRuns(s: ViewState): boolean {
  return s.zelkIn !== null && s.serverNow < s.zelkIn.endsAt;
}

// The link exists and the last reply said it is claimed.
export function linkClaimed(s: ViewState): boolean {
  return s.link !== null && s.claimed;
}

// The stored claim says linked but no reply has confirmed it yet.
export function linkingNow(s: ViewState): boolean {
  return s.link !== null && s.link.storedClaimed && !s.heard;
}

export function viewOf(s: ViewState): ViewName {
  if (s.stopped) return "stopped";
  if (!linkClaimed(s)) return "link";
  if (!zelkInRuns(s) && s.agreement?.needed === true) return "agree";
  return "running";
}

// A page with nothing linked and nothing read, for tests and benchmarks to start from.
export function blankViewState(now = 0): ViewState {
  return {
    now,
    serverNow: now,
    stopped: false,
    link: null,
    claimed: false,
    heard: false,
    making: false,
    linkMessage: null,
    username: null,
    blocklist: [],
    zelkIn: null,
    agreement: null,
    agreeSaving: false,
    agreeMessage: null,
    warnings: [],
    counted: [],
    warningSeconds: 5,
    reshareSeconds: 10,
    lostSeconds: 60,
    checksStoppedSince: null,
    checksStoppedCounted: false,
    offlineSince: null,
    reconnectedAt: 0,
    lastReportError: null,
    reportSucceeded: false,
    status: { state: "not_sharing", reason: "checks not ready" },
    permissions: { screen: true, accessibility: true },
    appUrl: "",
    readingsFresh: false,
    screenCount: null,
    computerReadDone: false,
    keysSeparate: null,
    settingsLoaded: false,
    distractions: null,
    studySites: [],
    snapshotError: null,
    video: { promptFor: null, note: null, cancelling: false },
  };
}
