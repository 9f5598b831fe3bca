// @vitest-environment happy-dom
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { createPageRender, type PageRender } from "./render";
import { blankViewState, type ViewState } from "./state";

const NOW = 1_800_000_000_000;
const markup = readFileSync(join(__dirname, "..", "..", "index.html"), "utf8");

function loadPage(): void {
  const body = /<body[^>]*>([\s\S]*)<\/body>/.exec(markup)?.[1] ?? "";
  document.body.innerHTML = body.replace(/<script[\s\S]*?<\/script>/g, "");
}

const $ = (id: string) => document.getElementById(id) as HTMLElement;

function linked(more: Partial<ViewState> = {}): ViewState {
  return {
    ...blankViewState(NOW),
    link: { createdAt: NOW - 60_000, expiresInSeconds: 600, storedClaimed: true },
    claimed: true,
    heard: true,
    reportSucceeded: true,
    settingsLoaded: true,
    readingsFresh: true,
    screenCount: 1,
    status: { state: "ok", reason: null },
    ...more,
  };
}
function running(more: Partial<ViewState> = {}): ViewState {
  return linked({ zelkIn: { id: "z1", endsAt: NOW + 1_800_000 }, distractions: 0, ...more });
}

// Every change the render makes to the document, counted.
function countMutations(action: () => void): number {
  const observer = new MutationObserver(() => {});
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  action();
  const n = observer.takeRecords().length;
  observer.disconnect();
  return n;
}

let sent: boolean[];
let draw: PageRender;

beforeEach(() => {
  loadPage();
  sent = [];
  draw = createPageRender(document, (on) => sent.push(on));
});

const shownView = () =>
  ["view-link", "view-agree", "view-running", "view-stopped"].filter((id) => !$(id).hidden);

describe("the page render", () => {
  const states: Array<[string, ViewState]> = [
    ["no link", blankViewState(NOW)],
    [
      "a code",
      { ...blankViewState(NOW), link: { createdAt: NOW, expiresInSeconds: 600, storedClaimed: false }, making: false },
    ],
    ["linked, named with a listed word", linked({ username: "netflix lover", blocklist: ["netflix"] })],
    ["agreement", linked({ agreement: { needed: true, termsUrl: "", privacyUrl: "https://zelk.in/p" } })],
    ["running with a warning", running({ warnings: [{ key: "hulu", since: NOW - 1_000 }] })],
    ["running, offline", running({ offlineSince: NOW - 10_000, studySites: ["khanacademy.org"] })],
    ["video prompt", running({ video: { promptFor: "z1", note: "Cancelling the zelk in…", cancelling: true } })],
    ["stopped", linked({ stopped: true })],
  ];

  it.each(states)("changes nothing on a second render: %s", (_name, state) => {
    expect(countMutations(() => draw(state))).toBeGreaterThan(0);
    expect(countMutations(() => draw(state))).toBe(0);
  });

  it("shows exactly the chosen view, with an entrance", () => {
    draw(blankViewState(NOW));
    expect(shownView()).toEqual(["view-link"]);
    draw(running());
    expect(shownView()).toEqual(["view-running"]);
    expect($("view-running").classList.contains("enter")).toBe(true);
    draw(linked({ stopped: true }));
    expect(shownView()).toEqual(["view-stopped"]);
    draw(linked({ agreement: { needed: true, termsUrl: "", privacyUrl: "" } }));
    expect(shownView()).toEqual(["view-agree"]);
  });

  it("draws the bar: plain, tiles for a listed word, the zelked-in pill with its dot", () => {
    draw(linked({ username: "sam" }));
    expect($("bar-status").className).toBe("bar-status");
    expect($("bar-status").textContent).toBe("Linked to sam");

    draw(linked({ username: "Big Steam", blocklist: ["steam"] }));
    const tiles = $("bar-status").querySelector(".tiles")!;
    expect(tiles.getAttribute("role")).toBe("img");
    expect(tiles.getAttribute("aria-label")).toBe("Big Steam");
    expect(Array.from(tiles.children).map((c) => `${c.className}:${c.textContent}`)).toEqual([
      "tile:B", "tile:I", "tile:G", "tile-gap:", "tile:S", "tile:T", "tile:E", "tile:A", "tile:M",
    ]);
    expect(Array.from(tiles.children).every((c) => c.getAttribute("aria-hidden") === "true")).toBe(true);
    expect($("bar-status").firstChild!.textContent).toBe("Linked to ");

    draw(running({ zelkIn: { id: "z", endsAt: NOW + 5_400_000 } }));
    expect($("bar-status").className).toBe("bar-status pill");
    expect($("bar-status").firstElementChild!.className).toBe("dot");
    expect($("bar-status").textContent).toBe("Zelked in · 90:00 left");

    draw(running({ warnings: [{ key: "hulu", since: NOW - 1_000 }] }));
    expect($("bar-status").className).toBe("bar-status pill pill-red");
    expect($("bar-status").textContent).toBe("Close it now · 4 s");
  });

  it("counts the banner down without redrawing its tiles", () => {
    const warning = (ago: number) => running({ now: NOW + ago, warnings: [{ key: "hulu", since: NOW }] });
    draw(warning(0));
    const banner = $("banner");
    expect(banner.hidden).toBe(false);
    expect(banner.className).toBe("note note-red enter");
    const tiles = $("banner-title").querySelector(".tiles");
    expect(tiles?.getAttribute("aria-label")).toBe("hulu");
    expect($("banner-title").textContent).toBe("HULUis open on this laptop");
    expect($("banner-text").textContent).toBe("Distraction detected: close it and zelk back in within 5 seconds or fail.");

    const changes = countMutations(() => draw(warning(1_000)));
    expect($("banner-text").textContent).toBe("Distraction detected: close it and zelk back in within 4 seconds or fail.");
    expect($("banner-title").querySelector(".tiles")).toBe(tiles);
    // The banner's paragraph and the bar's pill text; nothing else.
    expect(changes).toBeLessThanOrEqual(4);

    draw(running({ counted: [{ key: "hulu", since: NOW }] }));
    expect($("banner-title").querySelector(".tiles")).not.toBe(tiles);
    expect($("banner-title").textContent).toBe("HULUcounted as a distraction");
  });

  it("shows no banner for an unclaimed link, and the pre-zelk-in wording for a claimed one", () => {
    const warnings = [{ key: "hulu", since: NOW }];
    draw({ ...blankViewState(NOW), link: { createdAt: NOW, expiresInSeconds: 600, storedClaimed: false }, warnings });
    expect($("banner").hidden).toBe(true);
    draw(linked({ warnings }));
    expect($("banner").hidden).toBe(false);
    expect($("banner-text").textContent).toBe("Close it before you start your zelk in.");
    expect($("bar-status").textContent).toBe("Linked to your account");
    draw(linked({ stopped: true, warnings }));
    expect($("banner").hidden).toBe(true);
  });

  it("keeps the banner's colour class when the alert changes kind", () => {
    draw(running({ offlineSince: NOW - 1_000 }));
    expect($("banner").className).toBe("note note-warn enter");
    draw(running({ reconnectedAt: NOW - 1_000 }));
    expect($("banner").className).toBe("note note-green enter");
    expect($("banner-title").textContent).toBe("Reconnected");
  });

  it("draws the link view", () => {
    draw({ ...blankViewState(NOW), making: true });
    expect($("link-message").hidden).toBe(false);
    expect($("link-message").textContent).toBe("Making a code…");
    expect($("link-message").className).toContain("muted");
    expect(document.querySelector<HTMLElement>(".qr-row")!.hidden).toBe(true);

    draw({ ...blankViewState(NOW), link: { createdAt: NOW - 600_500, expiresInSeconds: 600, storedClaimed: false } });
    expect(document.querySelector<HTMLElement>(".qr-row")!.hidden).toBe(false);
    expect($("code-expiry").textContent).toBe("A new code appears in 0 minutes.");
    expect($("link-message").hidden).toBe(true);
    expect($("link-title").textContent).toBe("Link this laptop");
  });

  it("draws the agree view", () => {
    const agreeing = (terms: string, privacy: string, more: Partial<ViewState> = {}) =>
      linked({ agreement: { needed: true, termsUrl: terms, privacyUrl: privacy }, ...more });
    draw(agreeing("", ""));
    expect($("terms-link").hidden).toBe(true);
    expect($("privacy-link").hidden).toBe(true);
    expect($("docs-missing").hidden).toBe(false);
    expect(($("agree-button") as HTMLButtonElement).disabled).toBe(true);

    for (const id of ["agree-adult", "agree-terms", "agree-screen"]) ($(id) as HTMLInputElement).checked = true;
    draw(agreeing("https://zelk.in/terms", ""));
    expect($("terms-link").hidden).toBe(false);
    expect($("terms-link").getAttribute("href")).toBe("https://zelk.in/terms");
    expect($("privacy-link").hidden).toBe(true);
    expect($("docs-missing").hidden).toBe(true);
    expect(($("agree-button") as HTMLButtonElement).disabled).toBe(false);
    expect($("agree-button").textContent).toBe("Agree and continue");

    draw(agreeing("https://zelk.in/terms", "", { agreeSaving: true, agreeMessage: null }));
    expect(($("agree-button") as HTMLButtonElement).disabled).toBe(true);
    expect($("agree-button").textContent).toBe("Saving…");

    draw(agreeing("https://zelk.in/terms", "", { agreeMessage: "Couldn’t save that: boom" }));
    expect($("agree-message").textContent).toBe("Couldn’t save that: boom");
  });

  it("draws the facts with their icons and replaces them only when they change", () => {
    draw(running({ distractions: 2, keysSeparate: false }));
    const items = Array.from($("facts").children);
    expect(items.map((li) => li.textContent)).toEqual([
      "Screen covered",
      "Connected",
      "2 distractions",
      "Key presses can’t be told from the mouse on this laptop",
    ]);
    const icons = items.map((li) => li.firstElementChild!);
    expect(icons.map((i) => i.getAttribute("class"))).toEqual([
      "icon icon-ok", "icon icon-ok", "icon icon-bad", "icon icon-wait",
    ]);
    expect(icons.every((i) => i.getAttribute("aria-hidden") === "true")).toBe(true);
    expect(icons[0].querySelector("path")!.getAttribute("d")).toBe("M3 14 L10 21 L24 3");
    expect(icons[2].querySelector("path")!.getAttribute("d")).toBe("M6 6 L20 20 M20 6 L6 20");
    const circle = icons[3].querySelector("circle")!;
    expect([circle.getAttribute("cx"), circle.getAttribute("cy"), circle.getAttribute("r")]).toEqual(["13", "13", "9"]);
    expect(items[2].lastElementChild!.className).toBe("bad");
    expect(items[0].lastElementChild!.className).toBe("");

    // A later second of the same zelk in: the list stays as it is.
    const first = $("facts").firstElementChild;
    draw(running({ now: NOW + 1_000, distractions: 2, keysSeparate: false }));
    expect($("facts").firstElementChild).toBe(first);
    draw(running({ distractions: 3, keysSeparate: false }));
    expect($("facts").children[2].textContent).toBe("3 distractions");
  });

  it("shows the permission buttons and the update link only when asked for", () => {
    draw(running({ status: { state: "not_sharing", reason: "permissions needed" }, permissions: { screen: false, accessibility: true } }));
    expect($("permissions").hidden).toBe(false);
    expect($("allow-screen").hidden).toBe(false);
    expect($("allow-accessibility").hidden).toBe(true);
    expect($("status-big").textContent).toBe("Allow Zelk In on this Mac");

    draw(linked({ status: { state: "not_sharing", reason: "update needed" }, appUrl: "https://zelk.in/app" }));
    expect($("permissions").hidden).toBe(true);
    expect($("update-link").hidden).toBe(false);
    expect($("update-link").getAttribute("href")).toBe("https://zelk.in/app");
    draw(linked({ status: { state: "not_sharing", reason: "update needed" }, appUrl: "" }));
    expect($("update-link").hidden).toBe(true);
    expect($("status-sub").textContent).toBe("This copy is too old to zelk in with. Download the new one from where you got it.");
  });

  it("draws the video dialog's states", () => {
    draw(running());
    expect($("youtube").hidden).toBe(true);
    draw(running({ video: { promptFor: "z1", note: null, cancelling: false } }));
    expect($("youtube").hidden).toBe(false);
    expect($("youtube-note").hidden).toBe(true);
    expect($("youtube-cancel").hidden).toBe(false);
    draw(running({ video: { promptFor: "z1", note: "Cancelling the zelk in…", cancelling: true } }));
    expect($("youtube-note").textContent).toBe("Cancelling the zelk in…");
    expect(($("youtube-ok") as HTMLButtonElement).disabled).toBe(true);
    expect(($("youtube-cancel") as HTMLButtonElement).disabled).toBe(true);
    draw(running({ video: { promptFor: "z1", note: "Zelk in cancelled. Your phone shows it now.", cancelling: false } }));
    expect($("youtube-cancel").hidden).toBe(true);
    expect(($("youtube-ok") as HTMLButtonElement).disabled).toBe(false);
  });

  it("asks for on-top only when the wish changes", () => {
    const warning = running({ warnings: [{ key: "hulu", since: NOW }] });
    draw(running());
    expect(sent).toEqual([]); // nothing sent at load counts as "off"
    draw(warning);
    draw(warning);
    draw(running({ counted: [{ key: "hulu", since: NOW }] })); // a counted name does not hold it
    draw(running({ checksStoppedSince: NOW }));
    draw(running({ checksStoppedSince: NOW - 3_000 }));
    draw(linked({ warnings: [{ key: "hulu", since: NOW }] })); // no zelk in: released
    expect(sent).toEqual([true, false, true, false]);
  });

  it("ignores a failing on-top command", () => {
    const failing = createPageRender(document, () => Promise.reject(new Error("no window")));
    expect(() => failing(running({ warnings: [{ key: "a", since: NOW }] }))).not.toThrow();
    const throwing = createPageRender(document, () => {
      throw new Error("no host");
    });
    expect(() => throwing(running({ warnings: [{ key: "a", since: NOW }] }))).not.toThrow();
  });

  it("stops with a clear error when the markup lacks an element", () => {
    $("banner-text").remove();
    expect(() => createPageRender(document, () => {})).toThrow("Missing #banner-text in index.html");
  });
});
