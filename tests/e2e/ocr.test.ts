// Address-bar reading by OCR in the real program: the engine loads from the program's own files
// inside its web view (with the page's content security policy) and finds the address in pictures
// of Chromium's address bar.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { addressFromText } from "../../page/src/checks/matching";
import { newProfile, repoRoot, startDesktop, startProgram, type Desktop, type Program } from "../harness/desktop";

const fixtures = join(repoRoot, "tests", "fixtures", "address-bar");
const expected = JSON.parse(readFileSync(join(fixtures, "expected.json"), "utf8")) as Record<string, string>;

describe("the OCR engine in the program's web view", () => {
  let desktop: Desktop;
  let program: Program;
  const profile = newProfile();

  before(async () => {
    desktop = await startDesktop();
    program = await startProgram(desktop, { args: ["--hidden"], profile: profile.home });
    await program.pageReady(30_000);
  });
  after(async () => {
    await program?.stop();
    await desktop?.stop();
    profile.remove();
  });

  test("the engine starts from the program's own files and reads each address bar", async () => {
    const started = await program.eval<{ ok: boolean; error?: string }>(`
      try {
        const folder = new URL("ocr", location.href).href;
        const engine = await import(folder + "/engine.js");
        window.__ocrEngine = await engine.startEngine(folder);
        return { ok: true };
      } catch (e) { return { ok: false, error: String(e && e.message || e) }; }`);
    assert.ok(started.ok, `the engine did not start: ${started.error}\n${program.stdout.slice(-2000)}`);

    // The host decides the sites rule and must be exact; a path may lose a character to the engine
    // (a slash read as "y" happens), so it is compared only when the host is right.
    const paths: string[] = [];
    for (const [file, address] of Object.entries(expected)) {
      const png = readFileSync(join(fixtures, file)).toString("base64");
      const text = await program.eval<string>(`
        const bytes = Uint8Array.from(atob(${JSON.stringify(png)}), (c) => c.charCodeAt(0));
        return await window.__ocrEngine.recognize(bytes);`);
      const found = addressFromText(text.replace(/\s+/g, " "));
      const host = address.split("/")[0];
      assert.equal(found.split("/")[0], host, `${file}: read ${JSON.stringify(text)}`);
      assert.ok(found.length > host.length, `${file}: the path is missing from ${found}`);
      if (found !== address) paths.push(`${file}: ${found}`);
    }
    assert.ok(paths.length <= 1, `paths read wrong: ${paths.join("; ")}`);
    if (paths.length) console.log(`path read with a slip: ${paths[0]}`);
  });
});
