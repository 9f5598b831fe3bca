// The page's one render: brings the document in line with a ViewState, touching an element only
// when its text, class or content differs, and asks the host to keep the window on top only when
// that wish changes.

import { pageAlert, wantsOnTop, type PageAlert } from "./alert";
import { setAttr, setClasses, setDisabled, setShown, setText, factIcon, tiles } from "./dom";
import {
  agreeViewModel,
  bannerModel,
  barModel,
  barSignature,
  linkViewModel,
  runningViewModel,
  videoModel,
  type BarModel,
  type Fact,
} from "./model";
import { viewOf, zelkInRuns, type ViewName, type ViewState } from "./state";

export const RENDERED_IDS = [
  "bar-status", "banner", "banner-title", "banner-text",
  "view-link", "link-title", "code-expiry", "link-message",
  "view-agree", "agree-adult", "agree-terms", "agree-screen", "terms-link", "privacy-link",
  "docs-missing", "agree-button", "agree-message",
  "view-running", "status-big", "status-sub", "facts", "permissions", "allow-screen",
  "allow-accessibility", "update-link",
  "view-stopped",
  "youtube", "youtube-note", "youtube-ok", "youtube-cancel",
] as const;

type Id = (typeof RENDERED_IDS)[number];

export type PageElements = Record<Id, HTMLElement> & { qrRow: HTMLElement };

export function findPageElements(doc: Document): PageElements {
  const found = {} as Record<Id, HTMLElement>;
  for (const id of RENDERED_IDS) {
    const el = doc.getElementById(id);
    if (!el) throw new Error(`Missing #${id} in index.html`);
    found[id] = el;
  }
  const qrRow = doc.querySelector<HTMLElement>("#view-link .qr-row");
  if (!qrRow) throw new Error("Missing .qr-row in index.html");
  return { ...found, qrRow };
}

export type SendOnTop = (on: boolean) => unknown;

export interface PageRender {
  (state: ViewState): void;
}

export function createPageRender(doc: Document, sendOnTop: SendOnTop, els: PageElements = findPageElements(doc)): PageRender {
  const views: Record<ViewName, HTMLElement> = {
    link: els["view-link"],
    agree: els["view-agree"],
    running: els["view-running"],
    stopped: els["view-stopped"],
  };
  // What was last drawn where a plain text comparison is not enough.
  let barDrawn: string | null = null;
  let bannerTitleDrawn: string | null = null;
  let factsDrawn: string | null = null;
  // Nothing sent at load counts as "not on top".
  let onTopSent = false;

  function drawBar(m: BarModel): void {
    const el = els["bar-status"];
    const signature = barSignature(m);
    if (signature === barDrawn && el.getAttribute("class") === `bar-status${m.classes ? ` ${m.classes}` : ""}`) return;
    barDrawn = signature;
    setAttr(el, "class", m.classes ? `bar-status ${m.classes}` : "bar-status");
    const c = m.content;
    if (c.kind === "text") {
      el.textContent = c.text;
    } else if (c.kind === "zelked-in") {
      const dot = doc.createElement("span");
      dot.className = "dot";
      el.replaceChildren(dot, doc.createTextNode(c.text));
    } else if (c.name !== null && c.tiles) {
      el.replaceChildren(doc.createTextNode("Linked to "), tiles(doc, c.name));
    } else {
      el.textContent = `Linked to ${c.name ?? "your account"}`;
    }
  }

  function drawBanner(alert: PageAlert | null, view: ViewName, running: boolean): void {
    const el = els.banner;
    if (!alert || (view !== "running" && view !== "agree")) {
      setShown(el, false);
      return;
    }
    const m = bannerModel(alert, running);
    setClasses(el, `note ${m.colour}`);
    if (m.titleKey !== bannerTitleDrawn) {
      bannerTitleDrawn = m.titleKey;
      els["banner-title"].replaceChildren(
        ...m.title.map((part) => {
          if ("tiles" in part) return tiles(doc, part.tiles);
          const span = doc.createElement("span");
          span.textContent = part.text;
          return span;
        }),
      );
    }
    setText(els["banner-text"], m.text);
    setShown(el, true);
  }

  function drawLinkView(state: ViewState): void {
    const m = linkViewModel(state);
    setText(els["link-title"], m.title);
    setShown(els.qrRow, m.qrShows);
    if (m.qrShows) setText(els["code-expiry"], m.expiry);
    const msg = els["link-message"];
    setText(msg, m.message);
    setClasses(msg, m.messageClass);
    setShown(msg, m.message !== "");
  }

  function drawAgreeView(state: ViewState): void {
    const ticked = (["agree-adult", "agree-terms", "agree-screen"] as const).every(
      (id) => (els[id] as HTMLInputElement).checked,
    );
    const m = agreeViewModel(state, ticked);
    const links: Array<[HTMLElement, string]> = [
      [els["terms-link"], m.termsUrl],
      [els["privacy-link"], m.privacyUrl],
    ];
    for (const [link, url] of links) {
      if (url !== "") setAttr(link, "href", url);
      setShown(link, url !== "");
    }
    setShown(els["docs-missing"], m.docsMissing);
    const button = els["agree-button"] as HTMLButtonElement;
    setDisabled(button, m.buttonDisabled);
    setText(button, m.buttonText);
    setText(els["agree-message"], m.message);
  }

  function drawFacts(facts: Fact[]): void {
    const signature = facts.map((f) => `${f.kind}:${f.text}`).join("\n");
    if (signature === factsDrawn) return;
    factsDrawn = signature;
    els.facts.replaceChildren(
      ...facts.map((f) => {
        const li = doc.createElement("li");
        const text = doc.createElement("span");
        text.textContent = f.text;
        if (f.kind === "bad") text.className = "bad";
        li.append(factIcon(doc, f.kind), text);
        return li;
      }),
    );
  }

  function drawRunningView(state: ViewState, alert: PageAlert | null): void {
    const m = runningViewModel(state, alert);
    setText(els["status-big"], m.big);
    setText(els["status-sub"], m.sub);
    setShown(els.permissions, m.permissionsShow);
    if (m.permissionsShow) {
      setShown(els["allow-screen"], m.askScreen);
      setShown(els["allow-accessibility"], m.askAccessibility);
    }
    if (m.updateUrl !== "") setAttr(els["update-link"], "href", m.updateUrl);
    setShown(els["update-link"], m.updateUrl !== "");
    drawFacts(m.facts);
  }

  function drawVideo(state: ViewState): void {
    const m = videoModel(state);
    setShown(els.youtube, m.shows);
    if (!m.shows) return;
    setText(els["youtube-note"], m.note);
    setShown(els["youtube-note"], m.note !== "");
    setShown(els["youtube-cancel"], m.cancelShows);
    setDisabled(els["youtube-ok"] as HTMLButtonElement, m.buttonsDisabled);
    setDisabled(els["youtube-cancel"] as HTMLButtonElement, m.buttonsDisabled);
  }

  return (state: ViewState) => {
    const view = viewOf(state);
    const running = zelkInRuns(state);
    const alert = pageAlert(state);

    for (const name of ["link", "agree", "running", "stopped"] as const) {
      if (name !== view) setShown(views[name], false);
    }
    setShown(views[view], true);

    drawBar(barModel(state, alert));
    drawBanner(alert, view, running);
    if (view === "link") drawLinkView(state);
    else if (view === "agree") drawAgreeView(state);
    else if (view === "running") drawRunningView(state, alert);
    drawVideo(state);

    const onTop = wantsOnTop(state, alert);
    if (onTop !== onTopSent) {
      onTopSent = onTop;
      try {
        void Promise.resolve(sendOnTop(onTop)).catch(() => {});
      } catch {
        // The host's answer does not matter; the next change sends again.
      }
    }
  };
}
