// Installing for one user and updating: a per-user install of this build in a temporary home, then
// a newer build offered by a local HTTPS server (certificate and signing key made here) and
// installed from the page's update_now: the program restarts as the new version once the page says
// that no zelk in runs.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { binDir, newProfile, repoRoot, startDesktop, startProgram, waitFor, type Desktop } from "../harness/desktop";

let desktop: Desktop;
let work: string;
let server: ChildProcess;
let port = 0;
before(async () => {
  desktop = await startDesktop();
  work = mkdtempSync(join(tmpdir(), "zelkin-update-"));
  must("minisign", ["-G", "-W", "-p", join(work, "maker.pub"), "-s", join(work, "maker.key")]);
  must("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", join(work, "tls.key"), "-out", join(work, "tls.crt"), "-days", "2", "-subj", "/CN=127.0.0.1",
    "-addext", "subjectAltName=IP:127.0.0.1"]);
  must("mkdir", ["-p", join(work, "www")]);
  server = spawn("python3", [join(repoRoot, "host/shell/linux/testing/https_server.py"), join(work, "www"),
    join(work, "tls.crt"), join(work, "tls.key")], { stdio: ["pipe", "pipe", "inherit"] });
  port = await new Promise<number>((ok) => server.stdout!.once("data", (d) => ok(Number(String(d).trim()))));
});
after(async () => {
  server?.stdin?.end();
  await desktop?.stop();
  rmSync(work, { recursive: true, force: true });
});

function must(cmd: string, args: string[]): string {
  const r = spawnSync(cmd, args, { encoding: "utf8" });
  assert.equal(r.status, 0, `${cmd} ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
}

// This build staged as a release would stage it, with the test program as the program.
function stage(version: string): string {
  const folder = mkdtempSync(join(work, "stage-"));
  const build = dirname(binDir);
  for (const component of ["program", "per_user"]) {
    must("cmake", ["--install", build, "--prefix", folder, "--component", component]);
  }
  copyFileSync(join(binDir, "zelkin-laptop-test"), join(folder, "bin", "zelkin-laptop"));
  chmodSync(join(folder, "bin", "zelkin-laptop"), 0o755);
  writeFileSync(join(folder, "share", "zelkin-laptop", "version"), version + "\n");
  if (version !== "0.1.1") writeFileSync(join(folder, "test-version"), version + "\n");
  return folder;
}

// Offers `version`: this build staged with that number, archived and signed by the maker's key.
function offer(version: string): void {
  const next = stage(version);
  const file = `zelkin-laptop-${version}.tar.gz`;
  const archive = join(work, "www", file);
  must("tar", ["-C", next, "-czf", archive, "."]);
  // As a release signs it: the comment names the version and the file.
  must("minisign", ["-S", "-s", join(work, "maker.key"), "-m", archive, "-x", join(work, "z.minisig"),
    "-t", `zelkin-laptop ${version} ${file}`]);
  writeFileSync(join(work, "www", "latest.json"), JSON.stringify({
    version, pub_date: new Date().toISOString(),
    platforms: { "linux-x86_64": { url: `https://127.0.0.1:${port}/zelkin-laptop-${version}.tar.gz`,
      signature: readFileSync(join(work, "z.minisig")).toString("base64") } },
  }));
  rmSync(join(work, "www", "latest.json.status"), { force: true });
}

describe("a per-user install updates itself", () => {
  test("update_now installs a newer signed build, restarts it, and keeps the previous version and the data", async () => {
    const profile = newProfile();
    const home = profile.home;
    const env = { HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CONFIG_HOME: join(home, "config") };
    must("env", [...Object.entries(env).map(([k, v]) => `${k}=${v}`), "sh",
      join(stage("0.1.1"), "share", "zelkin-laptop", "install-per-user.sh")]);
    const root = join(home, ".local", "lib", "zelkin-laptop");
    assert.equal(readlinkSync(join(root, "current")), "0.1.1");
    assert.ok(existsSync(join(home, "data", "applications", "com.vantorel.zelkin.laptop.desktop")));
    assert.ok(existsSync(join(home, "data", "icons", "hicolor", "256x256", "apps", "com.vantorel.zelkin.laptop.png")));

    // No update on offer while the program starts.
    writeFileSync(join(work, "www", "latest.json.status"), "204");
    const options = {
      args: ["--hidden"], profile: home, binary: join(home, ".local", "bin", "zelkin-laptop"), controlSocket: true,
      env: {
        ZELKIN_TEST_UPDATE_ENDPOINT: `https://127.0.0.1:${port}/latest.json`,
        ZELKIN_TEST_UPDATE_PUBKEY: Buffer.from(readFileSync(join(work, "maker.pub"))).toString("base64"),
        ZELKIN_TEST_UPDATE_CA: join(work, "tls.crt"),
      },
    };
    const program = await startProgram(desktop, options);
    try {
      await program.pageReady();
      assert.deepEqual(await program.invoke("plugin:app|version"), { value: "0.1.1" });
      // The page's own call at load may still be under way, and one runs at a time.
      const noUpdate = await waitFor("update_now's answer", async () => {
        const answer = await program.invoke("update_now");
        return answer.error === "an update is already under way" ? false : answer;
      });
      assert.deepEqual(noUpdate, { value: false });
      const autostartEntry = readFileSync(join(home, "config", "autostart", "com.vantorel.zelkin.laptop.desktop"), "utf8");
      assert.match(autostartEntry, new RegExp(`^Exec="${root}/current/bin/zelkin-laptop" --hidden$`, "m"));
      // The page stores its first link once the backend has answered; compare after that.
      await waitFor("the first link stored", () =>
        program.eval<string | null>(`return localStorage.getItem("zelkin-screen-link")`), 30000);
      await program.eval(`localStorage.setItem("zelkin-screen-counts", JSON.stringify({ probe: 3 })); return null`);
      const stored = await program.eval<Record<string, string>>(`const kept = {};
        for (let i = 0; i < localStorage.length; i++) { const k = localStorage.key(i); if (k.startsWith("zelkin-screen")) kept[k] = localStorage.getItem(k); }
        return kept;`);
      assert.ok(stored["zelkin-screen-counts"]);

      offer("0.1.2");
      const pid = program.process.pid;
      // While the page says a zelk in runs, the update is installed but the program goes on.
      await program.eval(`window.restartAsked = 0;
        Object.defineProperty(window, "zelkinMayRestart", { configurable: true,
          value: () => { window.restartAsked += 1; return JSON.stringify(window.restartAllowed === true); } });
        void window.__zelkinInvoke("update_now").catch(() => {});
        return null`);
      await waitFor("the switch to 0.1.2", () => readlinkSync(join(root, "current")) === "0.1.2", 60000);
      await waitFor("the page asked whether to restart", () => program.eval<boolean>("return window.restartAsked > 0"), 10000);
      assert.deepEqual(await program.invoke("plugin:app|version"), { value: "0.1.1" }, "no restart during a zelk in");
      assert.equal(program.process.pid, pid);

      // Once none runs, the page's next call restarts into the version already installed. The call
      // gets no reply: the program ends under it.
      await program.eval(`window.restartAllowed = true;
        void window.__zelkinInvoke("update_now").catch(() => {});
        return null`);

      // The same process starts the new version in its place.
      await waitFor("the restart into 0.1.2", () => readlinkSync(`/proc/${pid}/exe`).includes("/0.1.2/"), 60000);
      await program.pageReady(60000);
      assert.equal(program.process.pid, pid);
      assert.ok(program.running);
      assert.deepEqual(await program.invoke("plugin:app|version"), { value: "0.1.2" });
      assert.ok(existsSync(join(root, "0.1.1", "bin", "zelkin-laptop")), "the previous version is kept");
      const after = await program.eval<Record<string, string>>(`const kept = {};
        for (let i = 0; i < localStorage.length; i++) { const k = localStorage.key(i); if (k.startsWith("zelkin-screen")) kept[k] = localStorage.getItem(k); }
        return kept;`);
      assert.deepEqual(after, stored, "the link and the counts survive the update");

      // The page asks for an update by itself at load: 0.1.3 on offer at the next start replaces
      // 0.1.2, and 0.1.1, two steps back, goes.
      offer("0.1.3");
      await program.stop();
      const again = await startProgram(desktop, { ...options, args: ["--hidden"] });
      try {
        await waitFor("the switch to 0.1.3", () => readlinkSync(join(root, "current")) === "0.1.3", 90000);
        await new Promise((r) => setTimeout(r, 1000));
        await again.pageReady(60000);
        assert.deepEqual(await again.invoke("plugin:app|version"), { value: "0.1.3" });
        assert.ok(existsSync(join(root, "0.1.2", "bin", "zelkin-laptop")));
        assert.ok(!existsSync(join(root, "0.1.1")));
      } finally {
        await again.stop();
      }
    } finally {
      await program.stop();
      profile.remove();
    }
  });
});
