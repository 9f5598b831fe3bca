// The window's controls: every element the page needs, the buttons and boxes the user works,
// and the start-up notes (snapshot storage, a build with no backend).

import { errorText } from "../link/backend";
import type { Link } from "../link/link";
import type { SnapshotStorage, VideoPrompt } from "../link/parts";

export const PAGE_ELEMENT_IDS = [
  "bar-status", "config-error", "banner", "banner-title", "banner-text",
  "view-link", "link-title", "qr", "code", "code-expiry", "link-message",
  "view-agree", "agree-adult", "agree-terms", "agree-screen", "terms-link", "privacy-link",
  "docs-missing", "agree-button", "agree-message",
  "view-running", "status-big", "status-sub", "facts", "permissions", "allow-screen",
  "allow-accessibility", "update-link", "stop-button",
  "view-stopped", "restart-button",
  "autostart", "storage-summary",
  "youtube", "youtube-text", "youtube-note", "youtube-ok", "youtube-cancel",
  "about",
] as const;

// Every element the page draws into must be in the markup.
export function checkElements(doc: Document = document): void {
  for (const id of PAGE_ELEMENT_IDS) {
    if (!doc.getElementById(id)) throw new Error(`Missing #${id} in index.html`);
  }
}

function byId<T extends HTMLElement>(id: string): T {
  return document.getElementById(id) as T;
}

function on(id: string, event: string, action: (e: Event) => void): void {
  byId(id).addEventListener(event, action);
}

// A build without deployment values: the note instead of the foot line; nothing else starts.
export function showConfigError(): void {
  byId("config-error").hidden = false;
  for (const foot of Array.from(document.querySelectorAll<HTMLElement>(".foot"))) foot.hidden = true;
}

export function storageSummaryText(result: { count: number; bytes: number }): string {
  if (result.count > 0) {
    const mb = (result.bytes / 1_048_576).toFixed(1);
    return `This laptop keeps ${result.count} snapshots (${mb} MB) from the last 2 days. They are only sent if you dispute a zelk in.`;
  }
  return "This laptop keeps no snapshots right now.";
}

export async function writeStorageSummary(storage: SnapshotStorage): Promise<void> {
  const el = byId("storage-summary");
  let text: string;
  try {
    text = storageSummaryText(await storage.storageSummary());
  } catch (e) {
    text = `Couldn’t open the snapshot storage: ${errorText(e)}`;
  }
  if (el.textContent !== text) el.textContent = text;
}

export interface ControlParts {
  link: Pick<Link, "stopAndUnlink" | "startAgain" | "agree">;
  // The video prompt's two buttons.
  videoPrompt: Pick<VideoPrompt, "acceptVideoPrompt" | "cancelZelkIn">;
  // Host commands.
  askPermission(which: "screen" | "accessibility"): unknown;
  openLink(url: string): unknown;
  render(): void;
}

export function wireControls(parts: ControlParts): void {
  const { link, videoPrompt, render } = parts;
  on("stop-button", "click", () => void link.stopAndUnlink());
  on("restart-button", "click", () => link.startAgain());
  on("agree-button", "click", () => void link.agree());
  for (const id of ["agree-adult", "agree-terms", "agree-screen"]) on(id, "change", () => render());
  on("allow-screen", "click", () => void parts.askPermission("screen"));
  on("allow-accessibility", "click", () => void parts.askPermission("accessibility"));
  on("youtube-ok", "click", () => videoPrompt.acceptVideoPrompt());
  on("youtube-cancel", "click", () => void videoPrompt.cancelZelkIn());
  const about = byId<HTMLDialogElement>("about");
  for (const opener of Array.from(document.querySelectorAll<HTMLElement>('[data-open="about"]'))) {
    opener.addEventListener("click", (e) => {
      e.preventDefault();
      if (!about.open) about.showModal();
    });
  }
  window.addEventListener("hashchange", () => render());
  // Links meant for a new window open in the user's browser instead of the web view.
  document.addEventListener(
    "click",
    (e) => {
      const target = e.target instanceof Element ? e.target.closest("a") : null;
      if (!target || target.getAttribute("target") !== "_blank") return;
      e.preventDefault();
      void parts.openLink(target.href);
    },
    true,
  );
}

// The start-at-login box, as the host reports it and as the user sets it. The listener comes first,
// so a click before the first answer is not lost, and that answer does not undo the click.
export async function wireAutostart(autostart: (set: boolean | null) => Promise<boolean | undefined>): Promise<void> {
  const box = byId<HTMLInputElement>("autostart");
  let changedByUser = false;
  box.addEventListener("change", () => {
    changedByUser = true;
    void autostart(box.checked).then((now) => {
      if (typeof now === "boolean") box.checked = now;
    });
  });
  const answer = await autostart(null);
  if (!changedByUser && typeof answer === "boolean") box.checked = answer;
}
