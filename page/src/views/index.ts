// The page's render: every call draws the whole page from its current state, changing the
// document only where it differs.

import { type ViewParts, gatherViewState } from "./gather";
import { createPageRender, type SendOnTop } from "./render";

export { pageAlert, type PageAlert } from "./alert";
export type { ViewParts } from "./gather";

export function createViews(doc: Document, sendOnTop: SendOnTop, parts: ViewParts): { render(): void } {
  const draw = createPageRender(doc, sendOnTop);
  return {
    render() {
      try {
        draw(gatherViewState(parts, Date.now()));
      } catch (e) {
        console.error("Drawing the page failed", e);
      }
    },
  };
}
