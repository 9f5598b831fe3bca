#!/usr/bin/env python3
"""The Wayland readings on a headless sway: windows, their programs, the one in front, and idle.

Runs sway (headless, no input devices, software rendering) in a D-Bus session of its own, as an
unprivileged user (sway refuses root: as root the test drops to `nobody`), with a private
XDG_RUNTIME_DIR. The checks run inside the session, started by sway's own config, and report to a
file the outer process prints.

Usage: sway_test.py --bin BUILD/bin
"""
import argparse
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.abspath(__file__)
# The system's interpreter: one under root's home is out of the test user's reach.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
CLEARED = ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE",
           "XAUTHORITY", "I3SOCK")


def outer(args):
    base = tempfile.mkdtemp(prefix="zelkin-sway-")
    os.chmod(base, 0o755)
    # The test user may not reach the build folder or this file: both are copied to its folder.
    bin_dir = os.path.join(base, "bin")
    os.mkdir(bin_dir)
    for name in ("zelkin-probe", "zelkin-test-window"):
        shutil.copy2(os.path.join(args.bin, name), bin_dir)
    script = os.path.join(base, "sway_test.py")
    shutil.copy(HERE, script)
    command = [PYTHON, script, "--bin", bin_dir, "--session", base]
    if os.getuid() == 0:
        user = pwd.getpwnam("nobody")
        for folder, _, files in os.walk(base):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                os.chown(name, user.pw_uid, user.pw_gid)
        command = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"] + command
    env = {k: v for k, v in os.environ.items() if k not in CLEARED}
    env["HOME"] = base
    try:
        result = subprocess.run(command, env=env, timeout=200)
        return result.returncode
    except subprocess.TimeoutExpired:
        print("FAIL: the sway session did not end within 200 s", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(base, ignore_errors=True)


def session(args):
    """As the test user: sway in its own D-Bus session, running the checks from its config."""
    base = args.session
    runtime = os.path.join(base, "runtime")
    os.mkdir(runtime, 0o700)
    report = os.path.join(base, "report.txt")
    config = os.path.join(base, "sway.config")
    with open(config, "w") as f:
        f.write("xwayland disable\n")
        f.write(f"exec {PYTHON} {HERE} --bin {args.bin} --checks {base}\n")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1",
               WLR_RENDERER="pixman", XDG_SESSION_TYPE="wayland")
    log = open(os.path.join(base, "sway.log"), "w")
    sway = subprocess.Popen(["dbus-run-session", "--", "sway", "-c", config], env=env, stdout=log, stderr=log)
    try:
        sway.wait(timeout=150)
    except subprocess.TimeoutExpired:
        sway.terminate()
        sway.wait()
    text = open(report).read() if os.path.exists(report) else ""
    sys.stdout.write(text)
    if "PASS\n" not in text:
        print("--- sway's log (tail) ---")
        print("".join(open(os.path.join(base, "sway.log")).readlines()[-40:]))
        return 1
    return 0


class Checks:
    def __init__(self, bin_dir, base):
        self.bin = bin_dir
        self.base = base
        self.report = open(os.path.join(base, "report.txt"), "w", buffering=1)
        self.failures = 0
        self.windows = {}
        self.started = time.monotonic()

    def say(self, text):
        self.report.write(f"{time.monotonic() - self.started:6.1f}s {text}\n")

    def check(self, ok, what, detail=""):
        self.say(("ok: " if ok else "FAIL: ") + what + ("" if ok else f" ({detail})"))
        if not ok:
            self.failures += 1
        return ok

    def probe(self, *extra, env=None):
        result = subprocess.run([os.path.join(self.bin, "zelkin-probe"), "computer", *extra],
                                capture_output=True, text=True, timeout=30, env=env)
        if result.returncode != 0:
            raise RuntimeError(f"zelkin-probe failed ({result.returncode}): {result.stderr}")
        return json.loads(result.stdout), result.stderr

    def reading_until(self, condition, what, limit=20.0):
        deadline = time.monotonic() + limit
        while True:
            reading, _ = self.probe()
            if condition(reading) or time.monotonic() > deadline:
                return reading
            time.sleep(0.2)

    def open_window(self, program, title, app_id):
        path = os.path.join(self.base, program)
        if not os.path.exists(path):
            shutil.copy(os.path.join(self.bin, "zelkin-test-window"), path)
        env = dict(os.environ, GDK_BACKEND="wayland")
        self.windows[title] = subprocess.Popen([path, title, app_id], env=env, stderr=subprocess.DEVNULL)

    def run(self):
        # Three native windows of three programs; sway gives the newest the focus.
        shown = [("alpha-notes", "Alpha Notes", "org.example.AlphaNotes"),
                 ("beta-chat", "Beta Chat – ünïcode", "org.example.BetaChat"),
                 ("gamma-mail", "Gamma Mail", "org.example.GammaMail")]
        for program, title, app_id in shown:
            self.open_window(program, title, app_id)
            self.reading_until(lambda r: any(w["title"] == title for w in r["windows"]), title)
        reading, notes = self.probe()
        listed = {w["title"]: w for w in reading["windows"]}
        for program, title, _ in shown:
            self.check(title in listed and listed[title]["app"] == program,
                       f"'{title}' is listed as {program} (by its process)", listed.get(title))
            self.check(program in reading["apps"], f"{program} is in apps")
        fronts = [w["title"] for w in reading["windows"] if w["front"]]
        self.check(fronts == ["Gamma Mail"], "the newest window is the one in front", fronts)
        self.check(reading["me"] == "zelkin-probe", "me is zelkin-probe", reading["me"])
        idle = reading["idle"]
        self.check(idle["key"] is None and idle["mouse"] is None and idle["separate"] is False
                   and isinstance(idle["any"], (int, float)), "idle: only \"any\", not separate", idle)
        for source in ("foreign-toplevel", "sway IPC", "org_kde_kwin_idle"):
            self.check(source in notes, f"the diagnostics name {source}", notes)

        # Focus moves.
        for title in ("Alpha Notes", "Beta Chat – ünïcode"):
            subprocess.run(["swaymsg", f'[title="^{title.split(" ")[0]} "] focus'], check=True,
                           capture_output=True)
            reading, _ = self.probe()
            fronts = [w["title"] for w in reading["windows"] if w["front"]]
            self.check(fronts == [title], f"after focusing '{title}' it is the one in front", fronts)

        # A window closes.
        subprocess.run(["swaymsg", '[title="^Beta "] kill'], check=True, capture_output=True)
        self.windows.pop("Beta Chat – ünïcode").wait(timeout=10)
        reading = self.reading_until(lambda r: all(w["title"] != "Beta Chat – ünïcode" for w in r["windows"]), "closed")
        titles = sorted(w["title"] for w in reading["windows"])
        self.check(titles == ["Alpha Notes", "Gamma Mail"], "the closed window is gone", titles)

        # A window on a workspace out of sight is left out, as on other desktops elsewhere.
        subprocess.run(["swaymsg", '[title="^Gamma "] move to workspace 2'], check=True, capture_output=True)
        titles = [w["title"] for w in self.probe()[0]["windows"]]
        self.check(titles == ["Alpha Notes"], "a window on another workspace is left out", titles)
        subprocess.run(["swaymsg", '[title="^Gamma "] move to workspace 1'], check=True, capture_output=True)

        # Without sway's IPC the programs are guessed from the app ids, and the diagnostics say so.
        env = {k: v for k, v in os.environ.items() if k != "SWAYSOCK"}
        reading, notes = self.probe(env=env)
        apps = sorted(w["app"] for w in reading["windows"])
        self.check(apps == ["alphanotes", "gammamail"], "without sway IPC the app ids name the programs", apps)
        fronts = [w["title"] for w in reading["windows"] if w["front"]]
        self.check(len(fronts) == 1, "without sway IPC one window is in front", fronts)
        self.check("guessed from the window's app id" in notes, "the diagnostics say the names are guessed", notes)

        # Idle: grows while nothing happens, drops near 0 at a key press, then grows again.
        watch = subprocess.Popen([os.path.join(self.bin, "zelkin-probe"), "watch", "--interval", "250", "--count", "24"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        before, after = [], []
        for index, line in enumerate(watch.stdout):
            (before if index < 10 else after).append(json.loads(line)["idle"])
            if index == 9:
                subprocess.run(["wtype", "x"], check=True)
        watch.wait(timeout=30)
        any_before = [i["any"] for i in before]
        any_after = [i["any"] for i in after]
        self.say(f"idle before the key: {any_before}")
        self.say(f"idle after the key: {any_after}")
        self.check(all(a is not None for a in any_before + any_after), "idle is known in every reading")
        if all(a is not None for a in any_before + any_after):
            self.check(max(any_before) >= 2.0, "idle had grown before the key", any_before)
            low = min(any_after)
            self.check(low < 1.0, "idle drops near 0 at the key", any_after)
            self.check(any_after[-1] >= low + 1.0, "idle grows again after the key", any_after)
        self.check(all(i["separate"] is False and i["key"] is None for i in before + after),
                   "keys are never told apart")

    def finish(self):
        for process in self.windows.values():
            process.terminate()
        self.say("PASS" if self.failures == 0 else f"{self.failures} checks failed")
        subprocess.run(["swaymsg", "exit"], capture_output=True)


def checks(args):
    run = Checks(args.bin, args.checks)
    try:
        run.run()
    except Exception as error:  # the report says why, and sway still ends
        run.check(False, "the checks ran to the end", repr(error))
    finally:
        run.finish()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--session")
    parser.add_argument("--checks")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    if args.checks:
        checks(args)
        return 0
    if args.session:
        return session(args)
    return outer(args)


if __name__ == "__main__":
    sys.exit(main())
