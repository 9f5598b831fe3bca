// Changes to the document that happen only when the value differs, so an unchanged render
// touches nothing.

export function setText(el: Element, text: string): void {
  if (el.textContent !== text) el.textContent = text;
}

// Shows or hides with the `hidden` attribute; an element that comes into view replays its
// entrance (the `enter` class, restarted by a forced layout in between).
export function setShown(el: HTMLElement, shown: boolean): void {
  if (el.hidden !== shown) return;
  el.hidden = !shown;
  if (shown) {
    el.classList.remove("enter");
    void el.offsetWidth;
    el.classList.add("enter");
  }
}

// Sets the element's classes to `base`, keeping `enter` while it is there.
export function setClasses(el: Element, base: string): void {
  const want = el.classList.contains("enter") ? (base === "" ? "enter" : `${base} enter`) : base;
  if (el.getAttribute("class") !== want) el.setAttribute("class", want);
}

export function setAttr(el: Element, name: string, value: string): void {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

export function setDisabled(el: HTMLButtonElement, disabled: boolean): void {
  if (el.disabled !== disabled) el.disabled = disabled;
}

// A name drawn as letter tiles: an image to assistive technology, labelled with the name.
export function tiles(doc: Document, name: string): HTMLElement {
  const box = doc.createElement("span");
  box.className = "tiles";
  box.setAttribute("role", "img");
  box.setAttribute("aria-label", name);
  for (const ch of Array.from(name.toUpperCase())) {
    const tile = doc.createElement("span");
    tile.setAttribute("aria-hidden", "true");
    if (ch === " ") tile.className = "tile-gap";
    else {
      tile.className = "tile";
      tile.textContent = ch;
    }
    box.append(tile);
  }
  return box;
}

const SVG = "http://www.w3.org/2000/svg";

// The 26-by-26 drawing in front of a fact.
export function factIcon(doc: Document, kind: "ok" | "bad" | "wait"): SVGSVGElement {
  const svg = doc.createElementNS(SVG, "svg");
  svg.setAttribute("class", `icon icon-${kind}`);
  svg.setAttribute("width", "26");
  svg.setAttribute("height", "26");
  svg.setAttribute("viewBox", "0 0 26 26");
  svg.setAttribute("aria-hidden", "true");
  if (kind === "wait") {
    const c = doc.createElementNS(SVG, "circle");
    c.setAttribute("cx", "13");
    c.setAttribute("cy", "13");
    c.setAttribute("r", "9");
    svg.append(c);
  } else {
    const p = doc.createElementNS(SVG, "path");
    p.setAttribute("d", kind === "ok" ? "M3 14 L10 21 L24 3" : "M6 6 L20 20 M20 6 L6 20");
    svg.append(p);
  }
  return svg;
}
