// The render benchmark under node, on the real markup in happy-dom (a slower document than a
// browser engine's, so its times are upper bounds). run.mjs runs this from the repository's root.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { Window } from "happy-dom";
import { runRenderBench } from "./core";

const markup = readFileSync(join(process.cwd(), "page", "index.html"), "utf8");
const body = (/<body[^>]*>([\s\S]*)<\/body>/.exec(markup)?.[1] ?? "").replace(/<script[\s\S]*?<\/script>/g, "");

const window = new Window();
const document = window.document as unknown as Document;
document.body.innerHTML = body;
console.log("== node, happy-dom");
for (const line of runRenderBench(document, window.MutationObserver as unknown as typeof MutationObserver)) console.log(line);
await window.happyDOM.close();
