// What each part of the page shows, as plain values worked out from the view state. The render
// (render.ts) only compares these with the document and changes what differs.

import { findNames } from "../checks/computer/matching";
import type { PageAlert } from "./alert";
import { clock, duration, secondsUntil } from "./texts";
import { linkingNow, zelkInRuns, type ViewState } from "./state";

// --- the bar ---

export type BarContent =
  | { kind: "text"; text: string }
  | { kind: "zelked-in"; text: string } // a green dot, then the text
  | { kind: "linked"; name: string | null; tiles: boolean }; // "Linked to " and the name

export interface BarModel {
  // Classes after "bar-status".
  classes: string;
  content: BarContent;
}

export function barModel(s: ViewState, alert: PageAlert | null): BarModel {
  const plain = (text: string): BarModel => ({ classes: "", content: { kind: "text", text } });
  if (s.stopped) return plain("Stopped");
  if (s.link === null || !s.claimed) return plain(linkingNow(s) ? "Linking…" : "Not linked yet");
  if (zelkInRuns(s)) {
    if (alert?.kind === "warning") return { classes: "pill pill-red", content: { kind: "text", text: `Close it now · ${alert.left} s` } };
    if (alert?.kind === "sharing") return { classes: "pill pill-red", content: { kind: "text", text: `Checks stopped · ${alert.left} s` } };
    if (alert?.kind === "offline") return { classes: "pill pill-warn", content: { kind: "text", text: `No internet · ${alert.left} s` } };
    const left = secondsUntil(s.serverNow, s.zelkIn!.endsAt);
    return { classes: "pill", content: { kind: "zelked-in", text: `Zelked in · ${clock(left)} left` } };
  }
  const name = s.username && s.username !== "" ? s.username : null;
  const tiles = name !== null && findNames(name.toLowerCase(), s.blocklist).length > 0;
  return { classes: "", content: { kind: "linked", name, tiles } };
}

// A text that changes whenever what the bar shows changes.
export function barSignature(m: BarModel): string {
  const c = m.content;
  const body = c.kind === "linked" ? `linked|${c.tiles ? "tiles" : "text"}|${c.name ?? ""}` : `${c.kind}|${c.text}`;
  return `${m.classes}|${body}`;
}

// --- the banner ---

export type TitlePart = { tiles: string } | { text: string };

export interface BannerModel {
  colour: "note-red" | "note-warn" | "note-green";
  title: TitlePart[];
  // Rebuild the title only when this changes (kind, key, number of parts).
  titleKey: string;
  text: string;
}

export function bannerModel(alert: PageAlert, running: boolean): BannerModel {
  const make = (colour: BannerModel["colour"], title: TitlePart[], text: string, key = ""): BannerModel => ({
    colour,
    title,
    titleKey: `${alert.kind}|${key}|${title.length}`,
    text,
  });
  switch (alert.kind) {
    case "warning":
      return make(
        "note-red",
        [{ tiles: alert.key }, { text: "is open on this laptop" }],
        running
          ? `Distraction detected: close it and zelk back in within ${duration(alert.left)} or fail.`
          : "Close it before you start your zelk in.",
        alert.key,
      );
    case "counted":
      return make(
        "note-red",
        [{ tiles: alert.key }, { text: "counted as a distraction" }],
        "Close it now. It can count again if it comes back after you close it.",
        alert.key,
      );
    case "sharing":
      return make(
        "note-red",
        [{ text: "The checks stopped" }],
        `They are starting again. If they are not back within ${duration(alert.left)} it counts as a distraction.`,
      );
    case "sharing-counted":
      return make(
        "note-red",
        [{ text: "The checks stopped: counted as a distraction" }],
        "Quit Zelk In from the icon by the clock and open it again.",
      );
    case "offline":
      return make(
        "note-warn",
        [{ text: "No internet connection" }],
        alert.left <= 5
          ? `Distraction detected: reconnect and zelk back in within ${duration(alert.left)} or fail.`
          : `Reconnect within ${alert.left} s or it counts as a distraction. The checks carry on meanwhile; your phone shows this too.`,
      );
    case "offline-counted":
      return make(
        "note-warn",
        [{ text: "Disconnected for over a minute" }],
        "This counts as a distraction. Reconnect to the internet now.",
      );
    case "back":
      return make("note-green", [{ text: "Reconnected" }], "The connection is back.");
  }
}

// --- the link view ---

export interface LinkViewModel {
  title: string;
  qrShows: boolean;
  expiry: string;
  message: string;
  messageClass: "message" | "muted";
}

export function linkViewModel(s: ViewState): LinkViewModel {
  const linking = linkingNow(s);
  const qrShows = s.link !== null && !linking;
  let expiry = "";
  if (qrShows && s.link) {
    const ms = Math.max(0, s.link.createdAt + s.link.expiresInSeconds * 1000 - s.now);
    const m = Math.ceil(ms / 60_000);
    expiry = `A new code appears in ${m} minute${m === 1 ? "" : "s"}.`;
  }
  let message = "";
  if (s.linkMessage) message = s.linkMessage;
  else if (s.making && s.link === null) message = "Making a code…";
  else if (s.offlineSince !== null || (s.lastReportError !== null && !s.heard)) {
    message = "No connection to Zelk In. Trying again…";
  }
  const red = s.linkMessage !== null || s.offlineSince !== null || s.lastReportError !== null;
  return {
    title: linking ? "Linking this laptop…" : "Link this laptop",
    qrShows,
    expiry,
    message,
    messageClass: red ? "message" : "muted",
  };
}

// --- the agree view ---

export interface AgreeViewModel {
  termsUrl: string;
  privacyUrl: string;
  docsMissing: boolean;
  buttonDisabled: boolean;
  buttonText: string;
  message: string;
}

export function agreeViewModel(s: ViewState, allTicked: boolean): AgreeViewModel {
  const termsUrl = s.agreement?.termsUrl ?? "";
  const privacyUrl = s.agreement?.privacyUrl ?? "";
  return {
    termsUrl,
    privacyUrl,
    docsMissing: termsUrl === "" && privacyUrl === "",
    buttonDisabled: !allTicked || s.agreeSaving,
    buttonText: s.agreeSaving ? "Saving…" : "Agree and continue",
    message: s.agreeMessage ?? "",
  };
}

// --- the running view ---

export type FactKind = "ok" | "bad" | "wait";

export interface Fact {
  kind: FactKind;
  text: string;
}

export interface RunningViewModel {
  big: string;
  sub: string;
  permissionsShow: boolean;
  askScreen: boolean;
  askAccessibility: boolean;
  updateUrl: string; // "" hides the link
  facts: Fact[];
}

const BIG_WHILE_RUNNING: Record<string, string> = {
  warning: "Close it now",
  counted: "Distraction counted",
  sharing: "The checks stopped",
  "sharing-counted": "The checks stopped",
  offline: "No internet connection",
  "offline-counted": "No internet connection",
  back: "All clear",
};

function headline(s: ViewState, alert: PageAlert | null, running: boolean): { big: string; sub: string } {
  const reason = s.status.reason;
  if (reason === "permissions needed") {
    return {
      big: "Allow Zelk In on this Mac",
      sub: "Zelk In needs two permissions to check this Mac during a zelk in: Screen Recording (your windows and screen) and Accessibility (the web address in your browser). Press each button, allow Zelk In, then come back here.",
    };
  }
  if (!running && reason === "update needed") {
    return {
      big: "Update Zelk In",
      sub: s.appUrl !== ""
        ? "This copy is too old to zelk in with. Download the new one below."
        : "This copy is too old to zelk in with. Download the new one from where you got it.",
    };
  }
  if (!running && reason === "waiting for phone") {
    return { big: "Linked", sub: "Open a zelk in on your phone to carry on. Nothing on this laptop is being read right now." };
  }
  if (running) {
    return {
      big: alert ? BIG_WHILE_RUNNING[alert.kind] : "All clear",
      sub: "You can close this window: Zelk In stays by the clock.",
    };
  }
  return {
    big: s.status.state === "warning" ? "Close it first" : "Ready for your zelk in",
    sub: "Start it on your phone. You can close this window: Zelk In stays by the clock.",
  };
}

export function factsOf(s: ViewState, running: boolean): Fact[] {
  const reason = s.status.reason;
  const idle =
    reason === "permissions needed" || (!running && (reason === "waiting for phone" || reason === "update needed"));
  const facts: Fact[] = [];

  if (idle) facts.push({ kind: "wait", text: "Not reading anything" });
  else if (s.readingsFresh) {
    const n = s.screenCount ?? 1;
    facts.push({ kind: "ok", text: n > 1 ? `${n} screens covered` : "Screen covered" });
  } else if (s.computerReadDone) facts.push({ kind: "bad", text: "The checks stopped" });
  else facts.push({ kind: "wait", text: "Getting the checks ready" });

  if (s.offlineSince !== null || s.lastReportError !== null) facts.push({ kind: "bad", text: "No connection" });
  else if (s.reportSucceeded) facts.push({ kind: "ok", text: "Connected" });
  else facts.push({ kind: "wait", text: "Connecting" });

  if (!s.settingsLoaded) facts.push({ kind: "wait", text: "Getting the distraction list" });
  else if (running && s.distractions !== null) {
    const n = s.distractions;
    facts.push({ kind: n === 0 ? "ok" : "bad", text: `${n} distraction${n === 1 ? "" : "s"}` });
    if (s.studySites.length > 0) {
      facts.push({ kind: "wait", text: `For study: ${s.studySites.join(", ")}. This zelk in counts once it is reviewed` });
    }
  } else if (!idle) facts.push({ kind: "ok", text: "Checks ready" });

  if (s.keysSeparate === false) {
    facts.push({ kind: "wait", text: "Key presses can’t be told from the mouse on this laptop" });
  }
  if (running && s.snapshotError) facts.push({ kind: "bad", text: s.snapshotError });
  return facts;
}

export function runningViewModel(s: ViewState, alert: PageAlert | null): RunningViewModel {
  const running = zelkInRuns(s);
  const reason = s.status.reason;
  const permissionsShow = reason === "permissions needed";
  return {
    ...headline(s, alert, running),
    permissionsShow,
    askScreen: !s.permissions.screen,
    askAccessibility: !s.permissions.accessibility,
    updateUrl: reason === "update needed" ? s.appUrl : "",
    facts: factsOf(s, running),
  };
}

// --- the video dialog ---

export interface VideoModel {
  shows: boolean;
  note: string;
  cancelShows: boolean;
  buttonsDisabled: boolean;
}

export function videoModel(s: ViewState): VideoModel {
  const note = s.video.note ?? "";
  return {
    shows: !s.stopped && s.video.promptFor !== null,
    note,
    cancelShows: !note.startsWith("Zelk in cancelled"),
    buttonsDisabled: s.video.cancelling,
  };
}
