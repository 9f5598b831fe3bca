// The checks benchmark inside a browser engine, with the page's canvas drawing; the figures go
// back to the runner that served this page.
import { areaAverageSurface, canvasSurface } from "../../page/src/checks/screens/surface";
import { benchCompare, benchEvaluate, benchMeasure, drawingAgreement } from "./cases";

const lines: string[] = [];
try {
  lines.push(`canvas: ${typeof OffscreenCanvas !== "undefined" ? "OffscreenCanvas" : "canvas element"}`);
  lines.push(...benchEvaluate());
  lines.push(benchMeasure("canvas drawing + grey + compare", canvasSurface));
  lines.push(benchCompare(canvasSurface));
  lines.push(drawingAgreement(canvasSurface, areaAverageSurface));
} catch (error) {
  lines.push(`failed: ${String(error)}`);
}
void fetch("/result", { method: "POST", body: lines.join("\n") });
