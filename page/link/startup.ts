// The page's start-up, run once when the page has loaded (error reporting is already on).

import { autostart, askPermission, openLink, updateNow } from "../src/host";
import { beaconProcedure, configured, errorText } from "./backend";
import { checks } from "./checks-port";
import { startTicker } from "./jobs";
import { agree, restoreLink, startAgain, stopAndUnlink } from "./link";
import { render } from "./render-hook";
import { pageClosedArgs } from "./report";
import { startBeat, type Ticker } from "./ticker";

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

export function storageSummaryText(result: { count: number; bytes: number }): string {
  if (result.count > 0) {
    const mb = (result.bytes / 1_048_576).toFixed(1);
    return `This laptop keeps ${result.count} snapshots (${mb} MB) from the last 2 days. They are only sent if you dispute a zelk in.`;
  }
  return "This laptop keeps no snapshots right now.";
}

async function writeStorageSummary(): Promise<void> {
  const el = byId("storage-summary");
  let text: string;
  try {
    const summary = await checks.storageSummary();
    if (!summary) return;
    text = storageSummaryText(summary);
  } catch (e) {
    text = `Couldn’t open the snapshot storage: ${errorText(e)}`;
  }
  if (el.textContent !== text) el.textContent = text;
}

function wireActions(): void {
  on("stop-button", "click", () => void stopAndUnlink());
  on("restart-button", "click", () => startAgain());
  on("agree-button", "click", () => void agree());
  for (const id of ["agree-adult", "agree-terms", "agree-screen"]) on(id, "change", () => render());
  on("allow-screen", "click", () => void askPermission("screen"));
  on("allow-accessibility", "click", () => void askPermission("accessibility"));
  on("youtube-ok", "click", () => checks.acceptVideoPrompt());
  on("youtube-cancel", "click", () => void checks.cancelZelkIn());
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
      void openLink(target.href);
    },
    true,
  );
}

async function wireAutostart(): Promise<void> {
  const box = byId<HTMLInputElement>("autostart");
  const answer = await autostart(null);
  if (typeof answer === "boolean") box.checked = answer;
  box.addEventListener("change", () => {
    const wanted = box.checked;
    void autostart(wanted).then((now) => {
      if (typeof now === "boolean") box.checked = now;
    });
  });
}

export interface Started {
  ticker: Ticker;
  stopBeat: () => void;
}

export async function startPage(workerAddress: string | URL): Promise<Started | null> {
  checkElements();
  if (!configured) {
    byId("config-error").hidden = false;
    for (const foot of Array.from(document.querySelectorAll<HTMLElement>(".foot"))) foot.hidden = true;
    return null;
  }
  wireActions();
  void wireAutostart();
  void writeStorageSummary();
  await restoreLink();
  window.addEventListener("pagehide", () => {
    const args = pageClosedArgs();
    if (args) beaconProcedure("screen_link_report", args);
  });
  void updateNow();
  const ticker = startTicker();
  const stopBeat = startBeat(() => ticker.tick(), workerAddress);
  render();
  return { ticker, stopBeat };
}
