// The page's render, put in place at start-up: every `render()` of the page then draws the whole
// page from its current state.

import { setRenderer } from "../../link/render-hook";
import { onTop } from "../host";
import { gatherViewState } from "./gather";
import { createPageRender } from "./render";

export { plugChecksView, type ChecksView } from "./checks-view";
export { pageAlert, type PageAlert } from "./alert";

export function installPageRender(doc: Document = document): void {
  const draw = createPageRender(doc, (on) => onTop(on));
  setRenderer(() => draw(gatherViewState(Date.now())));
}
