// @vitest-environment happy-dom
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { PAGE_ELEMENT_IDS, checkElements, storageSummaryText, wireAutostart } from "./controls";

const markup = readFileSync(join(__dirname, "..", "..", "index.html"), "utf8");

// The test DOM would try to fetch the style sheet; its tag is checked on the text instead.
const withoutStyleSheet = markup.replace(/<link rel="stylesheet"[^>]*>/, "");
let document: Document;
beforeEach(() => {
  document = new DOMParser().parseFromString(withoutStyleSheet, "text/html");
});

const squash = (s: string | null | undefined) => (s ?? "").replace(/\s+/g, " ").trim();

describe("the markup", () => {
  it("holds every element the page draws into", () => {
    expect(() => checkElements(document)).not.toThrow();
  });

  it.each(PAGE_ELEMENT_IDS.map((id) => [id]))("a page without #%s stops with its name", (id) => {
    document.getElementById(id)!.remove();
    expect(() => checkElements(document)).toThrow(`Missing #${id} in index.html`);
  });

  it("loads the style sheet and the script as a module, with no inline script", () => {
    expect(markup).toContain('<link rel="stylesheet" href="style.css">');
    const scripts = Array.from(document.querySelectorAll("script"));
    expect(scripts.map((s) => [s.getAttribute("type"), s.getAttribute("src")])).toEqual([["module", "main.js"]]);
    expect(scripts.every((s) => s.textContent === "")).toBe(true);
  });

  it.each([
    ["title", "Zelk In for laptop"],
    [".bar-title", "Zelk In · Laptop"],
    ["#config-error h2", "Settings missing"],
    [
      "#config-error p",
      "This app was built without the Supabase address and publishable key. Fill in .env in the screen folder and build it again.",
    ],
    ["#link-title", "Link this laptop"],
    ["#view-agree h2", "Before your laptop is checked"],
    ["label:has(#agree-adult)", "I’m 18 or over."],
    ["label:has(#agree-terms)", "I agree to the Terms (EULA) and the Privacy Policy."],
    ["#terms-link", "Read the Terms (EULA)"],
    ["#privacy-link", "Read the Privacy Policy"],
    ["#docs-missing", "The Terms and the Privacy Policy aren’t online yet."],
    ["#agree-button", "Agree and continue"],
    ["#allow-screen", "Allow Screen Recording"],
    ["#allow-accessibility", "Allow Accessibility"],
    ["#update-link", "Download the new version"],
    ["#stop-button", "Stop and unlink"],
    ["#view-stopped h2", "Stopped"],
    ["#restart-button", "Start again"],
    [
      "label:has(#autostart)",
      "Start with the computer (it waits by the clock and reads nothing until you set up a zelk in on your phone).",
    ],
    [".foot a", "What does this check?"],
    [
      "#youtube-text",
      "YouTube is fine for study. If you dispute this zelk in, whoever checks it sees snapshots of your screen.",
    ],
    ["#youtube-ok", "OK"],
    ["#youtube-cancel", "Cancel the zelk in"],
    ["#about h2", "What does this check?"],
    ["#about button", "Close"],
    ["#about li:nth-child(6)", "Internet: it may drop for up to 60 seconds; longer counts."],
  ])("%s reads %s", (selector, text) => {
    expect(squash(document.querySelector(selector)?.textContent)).toBe(text);
  });

  it("the QR row sits in the link view with its picture and texts", () => {
    const img = document.querySelector<HTMLImageElement>("#view-link .qr-row #qr")!;
    expect([img.getAttribute("width"), img.getAttribute("height"), img.alt]).toEqual(["224", "224", "QR code to link your phone"]);
    const texts = Array.from(document.querySelectorAll("#view-link .qr-row p"), (p) => squash(p.textContent));
    expect(texts.slice(0, 2)).toEqual(["Scan it with your phone’s camera", "or type this code in Zelk In:"]);
  });

  it("the about numbers start at the defaults", () => {
    const numbers = Array.from(document.querySelectorAll<HTMLElement>("[data-setting]"), (e) => [e.dataset.setting, e.textContent]);
    expect(numbers).toEqual([["warning", "5"], ["reshare", "10"], ["lost", "60"]]);
  });

  it("links meant for a new window say so", () => {
    for (const id of ["terms-link", "privacy-link", "update-link"]) {
      expect(document.getElementById(id)!.getAttribute("target")).toBe("_blank");
    }
    expect(document.querySelector(".foot a")!.getAttribute("href")).toBe("#about");
    expect(document.querySelector<HTMLElement>(".foot a")!.dataset.open).toBe("about");
  });
});

describe("storage summary", () => {
  it.each([
    [{ count: 0, bytes: 0 }, "This laptop keeps no snapshots right now."],
    [
      { count: 12, bytes: 1_572_864 },
      "This laptop keeps 12 snapshots (1.5 MB) from the last 2 days. They are only sent if you dispute a zelk in.",
    ],
    [
      { count: 1, bytes: 40_000 },
      "This laptop keeps 1 snapshots (0.0 MB) from the last 2 days. They are only sent if you dispute a zelk in.",
    ],
  ])("%j", (summary, text) => {
    expect(storageSummaryText(summary)).toBe(text);
  });
});

describe("the start-with-the-computer box", () => {
  // A host whose answers the test releases one at a time, in order.
  function slowHost(state: { on: boolean }) {
    const calls: (boolean | null)[] = [];
    const waiting: (() => void)[] = [];
    const autostart = (set: boolean | null) =>
      new Promise<boolean | undefined>((done) => {
        calls.push(set);
        waiting.push(() => {
          if (set !== null) state.on = set;
          done(state.on);
        });
      });
    const answerNext = async () => {
      waiting.shift()!();
      await new Promise((r) => setTimeout(r, 0));
    };
    return { calls, autostart, answerNext };
  }

  beforeEach(() => {
    globalThis.document.body.innerHTML = '<input type="checkbox" id="autostart">';
  });

  it("shows the host's state, and after a change the state the host reached", async () => {
    // This host cannot turn auto-start off: it stays on.
    const calls: (boolean | null)[] = [];
    const autostart = async (set: boolean | null) => {
      calls.push(set);
      return true;
    };
    const box = globalThis.document.getElementById("autostart") as HTMLInputElement;
    await wireAutostart(autostart);
    expect(box.checked).toBe(true);
    box.checked = false;
    box.dispatchEvent(new Event("change"));
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual([null, false]);
    expect(box.checked).toBe(true);
  });

  it("keeps a click made before the first answer", async () => {
    const state = { on: true };
    const host = slowHost(state);
    const box = globalThis.document.getElementById("autostart") as HTMLInputElement;
    const wired = wireAutostart(host.autostart);
    box.checked = false;
    box.dispatchEvent(new Event("change"));
    await host.answerNext(); // the first read, answered after the click: "on"
    await wired;
    expect(box.checked).toBe(false);
    await host.answerNext(); // the click's turn-off
    expect(host.calls).toEqual([null, false]);
    expect(box.checked).toBe(false);
    expect(state.on).toBe(false);
  });
});
