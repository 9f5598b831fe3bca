// The render benchmark inside a browser engine: run.mjs serves the page's markup and style sheet
// with this script; the figures are posted back to it.
import { runRenderBench } from "./core";

async function main(): Promise<void> {
  await document.fonts.ready;
  let text: string;
  try {
    text = runRenderBench(document, MutationObserver).join("\n");
  } catch (e) {
    text = `failed: ${String(e)}`;
  }
  await fetch("/result", { method: "POST", body: text });
}

if (document.readyState === "complete") void main();
else window.addEventListener("load", () => void main());
