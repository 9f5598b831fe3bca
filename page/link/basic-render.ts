// A plain render of what linking needs to show: the view, the code with its QR picture and the
// link message. The full page render replaces it when present.

import { reportState, linkState, linking, zelkInRunning } from "./state";

export type ViewName = "stopped" | "link" | "agree" | "running";

export function currentView(now = Date.now()): ViewName {
  if (linkState.stopped) return "stopped";
  if (!linkState.current || !linkState.claimed) return "link";
  if (!zelkInRunning(now) && linkState.agreement?.needed === true) return "agree";
  return "running";
}

// The link message, "Making a code…", the offline note, or nothing; `red` says whether it is
// an error.
export function linkMessage(): { text: string; red: boolean } {
  const offline = reportState.offlineSince !== null || reportState.lastReportError !== null;
  let text = "";
  if (linkState.message) text = linkState.message;
  else if (linkState.making && !linkState.current) text = "Making a code…";
  else if (reportState.offlineSince !== null || (reportState.lastReportError !== null && !linkState.heard)) {
    text = "No connection to Zelk In. Trying again…";
  }
  return { text, red: linkState.message !== null || offline };
}

export function codeExpiryText(now = Date.now()): string {
  const link = linkState.current;
  if (!link) return "";
  const left = Math.max(0, link.createdAt + link.expiresInSeconds * 1000 - now);
  const minutes = Math.ceil(left / 60_000);
  return `A new code appears in ${minutes} minute${minutes === 1 ? "" : "s"}.`;
}

function setText(el: HTMLElement | null, text: string): void {
  if (el && el.textContent !== text) el.textContent = text;
}

function show(el: HTMLElement | null, visible: boolean): void {
  if (el && el.hidden === visible) el.hidden = !visible;
}

export function basicRender(now = Date.now()): void {
  const $ = (id: string) => document.getElementById(id);
  const view = currentView(now);
  for (const name of ["link", "agree", "running", "stopped"] as const) show($(`view-${name}`), name === view);

  const bar = view === "stopped"
    ? "Stopped"
    : view === "link"
      ? linking() ? "Linking…" : "Not linked yet"
      : `Linked to ${linkState.username ?? "your account"}`;
  setText($("bar-status"), bar);

  const qrShows = linkState.current !== null && !linking();
  setText($("link-title"), linking() ? "Linking this laptop…" : "Link this laptop");
  const qrRow = document.querySelector<HTMLElement>(".qr-row");
  show(qrRow, qrShows);
  if (qrShows) setText($("code-expiry"), codeExpiryText(now));

  const message = linkMessage();
  const messageEl = $("link-message");
  setText(messageEl, message.text);
  if (messageEl) {
    const cls = message.red ? "message" : "muted";
    if (messageEl.className !== cls) messageEl.className = cls;
  }
  show(messageEl, message.text !== "");

  const ticks = ["agree-adult", "agree-terms", "agree-screen"].every(
    (id) => (document.getElementById(id) as HTMLInputElement | null)?.checked === true,
  );
  const button = $("agree-button") as HTMLButtonElement | null;
  if (button) {
    const disabled = !ticks || linkState.agreeSaving;
    if (button.disabled !== disabled) button.disabled = disabled;
    setText(button, linkState.agreeSaving ? "Saving…" : "Agree and continue");
  }
  setText($("agree-message"), linkState.agreeMessage ?? "");
}
