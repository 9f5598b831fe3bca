// The program's shell as a user and the page meet it: start-up, single instance, the window,
// and the command bridge seen from inside the page.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { webProcess } from "../../bench/lib/procs";
import { binDir, newProfile, programWindows, startDesktop, startProgram, waitFor, windowState,
         type Desktop, type Program } from "../harness/desktop";

let desktop: Desktop;
before(async () => { desktop = await startDesktop(); });
after(async () => { await desktop?.stop(); });

async function started(args: string[] = [], profile?: string): Promise<Program> {
  const program = await startProgram(desktop, { args, profile });
  await program.pageReady();
  return program;
}

const mapped = (id: string) => windowState(desktop, id).includes("Normal");

describe("start-up and the window", () => {
  test("the page runs hidden with --hidden and answers the version query from inside", async () => {
    const program = await started(["--hidden"]);
    try {
      assert.deepEqual(await program.invoke("plugin:app|version"), { value: "0.1.1" });
      assert.equal(programWindows(desktop, true).length, 0, "the window must stay unmapped");
      assert.equal(await program.eval("return document.visibilityState"), "hidden");
      // The page's process loads the program's own extension from beside the program.
      const web = webProcess(program.process.pid!);
      assert.ok(web, "the page's web process runs below the program");
      const extension = join(binDir, "..", "lib", "zelkin-laptop", "web-extensions", "libzelkin-page-extension.so");
      assert.ok(readFileSync(`/proc/${web}/maps`, "utf8").includes(extension), `${extension} is loaded`);
    } finally {
      await program.stop();
    }
  });

  for (const args of [[], ["--Hidden"], ["-hidden"], ["--hidden=1"]]) {
    test(`${JSON.stringify(args)} shows the window`, async () => {
      const program = await started(args);
      try {
        await waitFor("a visible window", () => programWindows(desktop, true).length === 1);
        const [id] = programWindows(desktop);
        const geometry = desktop.run("xdotool", ["getwindowgeometry", id]).stdout;
        assert.match(geometry, /Geometry: 520x760/);
      } finally {
        await program.stop();
      }
    });
  }

  test("a second start brings the first copy's window forward and ends with status 0", async () => {
    const profile = newProfile();
    const first = await started(["--hidden"], profile.home);
    try {
      assert.equal(programWindows(desktop, true).length, 0);
      const second = await startProgram(desktop, { args: ["--hidden"], profile: profile.home, controlSocket: false });
      const end = await second.exited;
      assert.deepEqual(end, { code: 0, signal: null });
      await waitFor("the first window to show", () => programWindows(desktop, true).length === 1);
      assert.equal(programWindows(desktop).length, 1, "only one window exists");
      const active = desktop.run("xdotool", ["getactivewindow"]).stdout.trim();
      assert.equal(active, programWindows(desktop)[0]);
      assert.ok(first.running);
    } finally {
      await first.stop();
      profile.remove();
    }
  });

  test("a second start without a display still hands over and ends with status 0", async () => {
    const profile = newProfile();
    const first = await started(["--hidden"], profile.home);
    try {
      const second = await startProgram(desktop, { profile: profile.home, controlSocket: false,
                                                   env: { DISPLAY: undefined } });
      assert.deepEqual(await second.exited, { code: 0, signal: null }, second.stderr);
      await waitFor("the first window to show", () => programWindows(desktop, true).length === 1);
      assert.ok(first.running);
    } finally {
      await first.stop();
      profile.remove();
    }
  });

  test("a second start gives up on a running copy that does not answer, with status 0", async () => {
    const profile = newProfile();
    const first = await started(["--hidden"], profile.home);
    first.process.kill("SIGSTOP");
    try {
      const second = await startProgram(desktop, { profile: profile.home, controlSocket: false });
      const end = await Promise.race([
        second.exited,
        new Promise<"still waiting">((r) => setTimeout(() => r("still waiting"), 16000)),
      ]);
      if (end === "still waiting") await second.stop();
      assert.deepEqual(end, { code: 0, signal: null }, second.stderr);
      assert.match(second.stderr, /did not answer|did not take the hand-over/);
      assert.equal(programWindows(desktop, true).length, 0, "the second start showed no window of its own");
    } finally {
      first.process.kill("SIGCONT");
      await first.stop();
      profile.remove();
    }
  });

  for (const command of ["computer", "window_top"]) {
    test(`ending the program while a slow ${command} runs ends it cleanly with status 0`, async () => {
      const program = await startProgram(desktop, { args: ["--hidden"], env: { ZELKIN_TEST_READING_DELAY_MS: "3000" } });
      await program.pageReady();
      const args = command === "window_top" ? { title: "No Such Window" } : {};
      // Left in flight: the reply comes after the program has begun to end.
      await program.eval(`window.__zelkinInvoke(${JSON.stringify(command)}, ${JSON.stringify(args)}).catch(() => {});
        return true;`);
      await new Promise((r) => setTimeout(r, 300));
      program.process.kill("SIGTERM");
      const end = await Promise.race([
        program.exited,
        new Promise<"still running">((r) => setTimeout(() => r("still running"), 15000)),
      ]);
      if (end === "still running") await program.stop();
      assert.deepEqual(end, { code: 0, signal: null }, program.stderr);
      assert.doesNotMatch(program.stderr, /CRITICAL/);
    });
  }

  test("closing the window hides it and the page keeps running", async () => {
    const program = await started([]);
    try {
      const [id] = await waitFor("a visible window", () => {
        const w = programWindows(desktop, true);
        return w.length === 1 ? w : undefined;
      });
      desktop.run("wmctrl", ["-i", "-c", id]);  // as the title bar's close button does
      await waitFor("the window to hide", () => programWindows(desktop, true).length === 0);
      assert.ok(program.running);
      assert.deepEqual(await program.invoke("plugin:app|version"), { value: "0.1.1" });
      await program.invoke("on_top", { on: true });
      await waitFor("the same window back", () => programWindows(desktop, true)[0] === id);
    } finally {
      await program.stop();
    }
  });

  test("on_top shows a hidden window above others, and false only clears the flag", async () => {
    const program = await started(["--hidden"]);
    try {
      assert.deepEqual(await program.invoke("on_top", { on: true }), { value: null });
      const [id] = await waitFor("a visible window", () => {
        const w = programWindows(desktop, true);
        return w.length === 1 ? w : undefined;
      });
      await waitFor("_NET_WM_STATE_ABOVE", () => windowState(desktop, id).includes("_NET_WM_STATE_ABOVE"));
      assert.deepEqual(await program.invoke("on_top", { on: false }), { value: null });
      await waitFor("the flag to clear", () => !windowState(desktop, id).includes("_NET_WM_STATE_ABOVE"));
      assert.equal(programWindows(desktop, true).length, 1, "still visible");
      const refused = await program.invoke("on_top", { on: "yes" });
      assert.match(String(refused.error), /on.*on_top/);
    } finally {
      await program.stop();
    }
  });

  test("data the page stores survives a restart", async () => {
    const profile = newProfile();
    try {
      const first = await started(["--hidden"], profile.home);
      await first.eval(`localStorage.setItem("zelkin-screen-probe", "kept");
        await new Promise((ok, fail) => { const r = indexedDB.open("zelkin-restart-probe", 1);
          r.onupgradeneeded = () => r.result.createObjectStore("s");
          r.onsuccess = () => { const t = r.result.transaction("s", "readwrite"); t.objectStore("s").put(42, "k");
            t.oncomplete = () => { r.result.close(); ok(null); }; t.onerror = fail; };
          r.onerror = fail; });`);
      await first.stop();
      const second = await started(["--hidden"], profile.home);
      try {
        assert.equal(await second.eval(`return localStorage.getItem("zelkin-screen-probe")`), "kept");
        const stored = await second.eval(`return await new Promise((ok, fail) => { const r = indexedDB.open("zelkin-restart-probe", 1);
          r.onsuccess = () => { const g = r.result.transaction("s").objectStore("s").get("k"); g.onsuccess = () => ok(g.result); };
          r.onerror = fail; })`);
        assert.equal(stored, 42);
      } finally {
        await second.stop();
      }
    } finally {
      profile.remove();
    }
  });
});

describe("starting with the computer", () => {
  test("the first start registers the program hidden; the box turns it off and a restart keeps it off", async () => {
    const profile = newProfile();
    const config = join(profile.home, "config");
    const entry = join(config, "autostart", "com.vantorel.zelkin.laptop.desktop");
    let program = await started(["--hidden"], profile.home);
    try {
      assert.equal(statSync(join(config, "com.vantorel.zelkin.laptop", "autostart-chosen")).size, 0);
      assert.match(readFileSync(entry, "utf8"), /^Exec=".*\/zelkin-laptop-test" --hidden$/m);
      await waitFor("the box ticked", () => program.eval<boolean>("return document.getElementById('autostart').checked"));
      await program.eval("document.getElementById('autostart').click(); return null");
      await waitFor("the entry removed", () => !existsSync(entry));
      assert.equal(await program.eval("return document.getElementById('autostart').checked"), false);
      assert.match((await program.invoke("autostart", { set: "yes" })).error ?? "", /set/);
      await program.stop();

      program = await started(["--hidden"], profile.home);
      assert.deepEqual(await program.invoke("autostart", {}), { value: false });
      assert.deepEqual(await program.invoke("autostart", { set: null }), { value: false });
      assert.ok(!existsSync(entry), "a later start leaves the user's choice alone");
      assert.deepEqual(await program.invoke("autostart", { set: true }), { value: true });
    } finally {
      await program.stop();
      profile.remove();
    }
  });
});

describe("the command bridge from the page", () => {
  let program: Program;
  before(async () => { program = await started(["--hidden"]); });
  after(async () => { await program?.stop(); });

  test("the program's commands answer and refuse as the page expects", async () => {
    assert.deepEqual(await program.invoke("permissions"), { value: { screen: true, accessibility: true } });
    assert.deepEqual(await program.invoke("ask_permission", { which: "screen" }), { value: null });
    assert.deepEqual(await program.invoke("open_link", { url: "http://zelkin.example" }), { error: "only https addresses" });
    assert.match(String((await program.invoke("update")).error), /update/);
    assert.match(String((await program.invoke("plugin:window|show")).error), /not allowed/);
    assert.match(String((await program.invoke("ask_permission", {})).error), /which.*ask_permission/);
  });

  test("calls from another origin or from a sub-frame are refused", async () => {
    const outcome = await program.eval<Record<string, string>>(`
      const path = "ipc://localhost/";
      const tryCall = async (url) => { try { const r = await fetch(url, { method: "POST", body: "{}" });
        return r.ok ? "answered " + await r.text() : "refused " + r.status; } catch (e) { return "refused"; } };
      // Without the top frame's entry point there is no way to name the command.
      const guessed = await tryCall(path + "0000/permissions");
      // A frame of the program's own origin does not get the entry point.
      const frame = document.createElement("iframe");
      frame.src = "index.html?frame";
      const loaded = new Promise((ok) => frame.onload = ok);
      document.body.appendChild(frame);
      await loaded;
      const inFrame = typeof frame.contentWindow.__zelkinInvoke;
      frame.remove();
      return { guessed, inFrame };`);
    assert.equal(outcome.guessed, "refused");
    assert.equal(outcome.inFrame, "undefined");
  });

  test("the page cannot navigate away from the program's origin", async () => {
    await program.eval(`location.href = "http://127.0.0.1:9/elsewhere"; return null;`);
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await program.eval("return location.href"), "zelkin-app://localhost/index.html");
    assert.equal(await program.eval("return window.open('https://zelkin.example') === null"), true);
  });
});

describe("without a display", () => {
  const cases: { session: string; set: NodeJS.ProcessEnv; message: RegExp }[] = [
    { session: "X11", set: {}, message: /^Zelk In for laptop could not start: no X display/m },
    {
      session: "Wayland",
      set: { XDG_SESSION_TYPE: "wayland", WAYLAND_DISPLAY: "zelkin-no-compositor" },
      message: /^Zelk In for laptop could not start: cannot connect to the Wayland compositor 'zelkin-no-compositor'/m,
    },
  ];
  for (const c of cases) {
    test(`${c.session}: the program says it cannot start and ends non-zero`, async () => {
      const { spawnSync } = await import("node:child_process");
      const env = { ...process.env };
      delete env.DISPLAY;
      delete env.WAYLAND_DISPLAY;
      delete env.XDG_SESSION_TYPE;
      Object.assign(env, c.set);
      const r = spawnSync(join(binDir, "zelkin-laptop"), [], { env, encoding: "utf8", timeout: 20000 });
      assert.notEqual(r.status, 0);
      assert.match(r.stderr, c.message);
    });
  }
});
