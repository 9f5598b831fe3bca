// The checks benchmark under node. Node has no canvas, so the screen is drawn small by the
// plain-code area average; browser.bench.ts times the page's canvas drawing.
import { areaAverageSurface } from "../../page/src/checks/screens/surface";
import { benchCompare, benchEvaluate, benchMeasure } from "./cases";

console.log("== node");
for (const line of benchEvaluate()) console.log(line);
console.log(benchMeasure("area-average drawing + grey + compare", areaAverageSurface));
console.log(benchCompare(areaAverageSurface));
