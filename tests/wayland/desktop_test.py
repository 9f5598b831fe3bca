#!/usr/bin/env python3
"""The Wayland readings on a headless compositor: windows, their programs, the one in front, idle.

Runs sway (headless, no input devices, software rendering) or KWin (`kwin_wayland --virtual`, a
plain copy of the binary: the installed one carries a file capability that containers refuse) in a
D-Bus session of its own, as an unprivileged user (sway refuses root: as root the test drops to
`nobody`), with a private XDG_RUNTIME_DIR. The checks run inside the session, started by the
compositor, and report to a file the outer process prints.

Usage: desktop_test.py --desktop sway|kwin --bin BUILD/bin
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
# Loads a KWin script under the name the probe gives its own (by this process's id) and leaves it
# loaded, its file in the runtime folder; the code appended then ends or replaces the process.
LEAVE_SCRIPT = """
import os, subprocess, sys
probe = sys.argv[1]
name = f"zelkin-windows-{os.getpid()}"
path = os.path.join(os.environ["XDG_RUNTIME_DIR"], name + ".js")
with open(path, "w") as f:
    f.write("// left behind\\n")
call = ["gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path", "/Scripting", "--method"]
subprocess.run(call + ["org.kde.kwin.Scripting.loadScript", path, name], check=True, capture_output=True)
subprocess.run(call + ["org.kde.kwin.Scripting.start"], check=True, capture_output=True)
print(os.getpid(), flush=True)
"""
# The system's interpreter: one under root's home is out of the test user's reach.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
BINARIES = ["zelkin-probe", "zelkin-test-window", "zelkin-test-fake-input"]
CLEARED = ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE",
           "XAUTHORITY", "I3SOCK")


def outer(args):
    base = tempfile.mkdtemp(prefix=f"zelkin-{args.desktop}-")
    os.chmod(base, 0o755)
    # The test user may not reach the build folder or this file: both are copied to its folder.
    bin_dir = os.path.join(base, "bin")
    os.mkdir(bin_dir)
    for name in BINARIES:
        shutil.copy2(os.path.join(args.bin, name), bin_dir)
    # Tests built on this one (pictures_test.py) import it: the folder's scripts go along.
    for name in os.listdir(os.path.dirname(HERE)):
        if name.endswith(".py"):
            shutil.copy(os.path.join(os.path.dirname(HERE), name), base)
    script = os.path.join(base, os.path.basename(HERE))
    if args.desktop == "kwin":
        shutil.copy("/usr/bin/kwin_wayland", os.path.join(base, "kwin_wayland"))
    command = [PYTHON, script, "--desktop", args.desktop, "--bin", bin_dir, "--session", base,
               "--program", os.path.join(args.bin, "zelkin-laptop")]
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
        print(f"FAIL: the {args.desktop} session did not end within 200 s", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(base, ignore_errors=True)


def session(args):
    """As the test user: the compositor in its own D-Bus session, running the checks."""
    base = args.session
    runtime = os.path.join(base, "runtime")
    os.mkdir(runtime, 0o700)
    report = os.path.join(base, "report.txt")
    checks = [PYTHON, HERE, "--desktop", args.desktop, "--bin", args.bin, "--checks", base, "--program", args.program]
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_SESSION_TYPE="wayland")
    if args.desktop == "sway":
        config = os.path.join(base, "sway.config")
        with open(config, "w") as f:
            # A bar: its tray hosts the program's icon.
            f.write("xwayland disable\nbar {\n  status_command while :; do sleep 60; done\n}\n")
            f.write("exec " + " ".join(checks) + "\n")
        env.update(WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
        compositor = ["sway", "-c", config]
    else:
        compositor = [os.path.join(base, "kwin_wayland"), "--virtual", "--width", "1280", "--height", "800",
                      "--no-lockscreen", "--no-global-shortcuts", "--exit-with-session", " ".join(checks)]
    log_path = os.path.join(base, "compositor.log")
    log = open(log_path, "w")
    process = subprocess.Popen(["dbus-run-session", "--", *compositor], env=env, stdout=log, stderr=log)
    try:
        process.wait(timeout=150)
    except subprocess.TimeoutExpired:
        process.terminate()
        process.wait()
    text = open(report).read() if os.path.exists(report) else ""
    sys.stdout.write(text)
    if "PASS\n" not in text:
        print(f"--- {args.desktop}'s log (tail) ---")
        print("".join(open(log_path).readlines()[-40:]))
        return 1
    return 0


class Checks:
    def __init__(self, desktop, bin_dir, base, program):
        self.desktop = desktop
        self.program = program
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

    def start_pattern(self):
        """A window of known colours (a copy of zelkin-test-pattern, titled "Pattern"), native on
        Wayland, once the reading lists it; its process is kept in self.windows."""
        path = os.path.join(self.base, "pattern")
        shutil.copy(os.path.join(self.bin, "zelkin-test-pattern"), path)
        env = dict(os.environ, GDK_BACKEND="wayland")
        pattern = subprocess.Popen([path, "Pattern", "org.example.Pattern"], env=env, stderr=subprocess.DEVNULL)
        self.windows["Pattern"] = pattern
        self.reading_until(lambda r: any(w["title"] == "Pattern" for w in r["windows"]), "Pattern")
        return pattern

    def start_screens(self):
        """zelkin-test-screens, and a function that asks it one line."""
        screens = subprocess.Popen([os.path.join(self.bin, "zelkin-test-screens"), self.base], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        self.windows["screens"] = screens

        def ask(line):
            screens.stdin.write(line + "\n")
            screens.stdin.flush()
            return json.loads(screens.stdout.readline())
        return ask

    def stop_screens(self):
        screens = self.windows.pop("screens")
        screens.stdin.close()
        screens.wait(timeout=10)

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
        sources = {"sway": ("foreign-toplevel", "sway IPC", "org_kde_kwin_idle"),
                   "kwin": ("KWin script", "by the window's process id", "ext_idle_notifier_v1")}[self.desktop]
        for source in sources:
            self.check(source in notes, f"the diagnostics name {source}", notes)

        # Focus moves.
        for title in ("Alpha Notes", "Beta Chat – ünïcode"):
            self.focus(title)
            reading, _ = self.probe()
            fronts = [w["title"] for w in reading["windows"] if w["front"]]
            self.check(fronts == [title], f"after focusing '{title}' it is the one in front", fronts)

        # A window closes.
        if self.desktop == "sway":
            subprocess.run(["swaymsg", '[title="^Beta "] kill'], check=True, capture_output=True)
        else:
            self.windows["Beta Chat – ünïcode"].terminate()
        self.windows.pop("Beta Chat – ünïcode").wait(timeout=10)
        reading = self.reading_until(lambda r: all(w["title"] != "Beta Chat – ünïcode" for w in r["windows"]), "closed")
        titles = sorted(w["title"] for w in reading["windows"])
        self.check(titles == ["Alpha Notes", "Gamma Mail"], "the closed window is gone", titles)
        if self.desktop == "kwin":
            self.kwin_checks()
            return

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

        self.kept_checks()
        self.idle_checks()
        self.program_checks()

    def focus(self, title):
        if self.desktop == "sway":
            subprocess.run(["swaymsg", f'[title="^{title.split(" ")[0]} "] focus'], check=True, capture_output=True)
            return
        # KWin moves the focus from a script of its own.
        self.kwin_script("focus", "var cs = workspace.clientList(); for (var i = 0; i < cs.length; ++i) "
                         f"if (cs[i].caption == {json.dumps(title)}) workspace.activeClient = cs[i];")

    def kwin_script(self, name, text):
        path = os.path.join(self.base, f"{name}.js")
        with open(path, "w") as f:
            f.write(text)
        call = ["gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path", "/Scripting", "--method"]
        subprocess.run(call + ["org.kde.kwin.Scripting.loadScript", path, f"test-{name}"], check=True, capture_output=True)
        subprocess.run(call + ["org.kde.kwin.Scripting.start"], check=True, capture_output=True)
        subprocess.run(call + ["org.kde.kwin.Scripting.unloadScript", f"test-{name}"], check=True, capture_output=True)

    def kwin_checks(self):
        # The probe's script is gone with the probe.
        probe = subprocess.Popen([os.path.join(self.bin, "zelkin-probe"), "computer"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        probe.wait(timeout=30)
        loaded = subprocess.run(["gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path", "/Scripting",
                                 "--method", "org.kde.kwin.Scripting.isScriptLoaded", f"zelkin-windows-{probe.pid}"],
                                capture_output=True, text=True)
        self.check(loaded.stdout.strip() == "(false,)", "the KWin script is unloaded when the probe ends",
                   loaded.stdout + loaded.stderr)
        # A script left loaded by a process that crashed, or by this same process before it replaced
        # itself (exec keeps the pid, and KWin refuses a name it holds), is unloaded at the next start.
        for what, then in (("a process that crashed", "os._exit(3)"),
                           ("the same process before an exec", "os.execv(probe, [probe, 'computer'])")):
            leaver = subprocess.run([PYTHON, "-c", LEAVE_SCRIPT + then, os.path.join(self.bin, "zelkin-probe")],
                                    capture_output=True, text=True, timeout=60)
            pid, _, rest = leaver.stdout.partition("\n")
            if then.startswith("os._exit"):
                leaver = subprocess.run([os.path.join(self.bin, "zelkin-probe"), "computer"],
                                        capture_output=True, text=True, timeout=60)
                rest = leaver.stdout
            titles = sorted(w["title"] for w in (json.loads(rest) if rest.strip() else {}).get("windows", []))
            self.check(titles == ["Alpha Notes", "Gamma Mail"], f"after a script left by {what} the windows are read",
                       f"{titles} {leaver.stderr[-500:]}")
            loaded = subprocess.run(["gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path", "/Scripting",
                                     "--method", "org.kde.kwin.Scripting.isScriptLoaded", f"zelkin-windows-{pid}"],
                                    capture_output=True, text=True)
            self.check(loaded.stdout.strip() == "(false,)", f"the script left by {what} is unloaded",
                       loaded.stdout + loaded.stderr)
        # KWin's fake input is offered only to programs whose desktop entry asks for it.
        fake_input = os.path.join(self.bin, "zelkin-test-fake-input")
        refused = subprocess.run([fake_input], capture_output=True, text=True, timeout=30)
        self.check(refused.returncode == 2, "without a desktop entry KWin offers no fake input", refused.stderr)
        self.desktop_entry("zelkin-test-fake-input", fake_input, "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input")
        self.idle_checks(inject=[fake_input])

    def desktop_entry(self, name, executable, line):
        """A desktop entry for one of the test's programs in the test user's applications folder: KWin
        grants restricted interfaces to the program whose absolute path an entry's Exec names."""
        folder = os.path.join(os.environ["HOME"], ".local", "share", "applications")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"{name}.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec={executable}\nNoDisplay=true\n{line}\n")

    def program_checks(self):
        """The program itself, native on sway: its window, its tray icon in swaybar, a second start."""
        if not os.access(self.program, os.X_OK):
            self.check(False, "the program can be run by the test user", self.program)
            return
        program = subprocess.Popen([self.program], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.windows["program"] = program

        def view():
            tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree"], capture_output=True, text=True).stdout)
            found = []

            def walk(node):
                if node.get("pid") == program.pid:
                    found.append(node)
                for child in node.get("nodes", []) + node.get("floating_nodes", []):
                    walk(child)
            walk(tree)
            return found

        deadline = time.monotonic() + 60
        while not view() and time.monotonic() < deadline and program.poll() is None:
            time.sleep(0.5)
        views = view()
        self.check(len(views) == 1 and views[0].get("shell") == "xdg_shell" and views[0].get("name") == "Zelk In for laptop",
                   "the program's window is a native Wayland window", views)
        self.check(len(views) == 1 and views[0].get("app_id") == "com.vantorel.zelkin.laptop",
                   "its app id is the desktop entry's name", [v.get("app_id") for v in views])
        reading, _ = self.probe()
        apps = [w["app"] for w in reading["windows"] if w["title"] == "Zelk In for laptop"]
        self.check(apps == ["zelkin-laptop"], "the reading names the program's window", apps)

        def items():
            result = subprocess.run(["gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                                     "--object-path", "/StatusNotifierWatcher", "--method",
                                     "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                                     "RegisteredStatusNotifierItems"], capture_output=True, text=True)
            return result.stdout + result.stderr
        deadline = time.monotonic() + 20
        while f"-{program.pid}-" not in items() and time.monotonic() < deadline:
            time.sleep(0.5)
        self.check(f"StatusNotifierItem-{program.pid}-" in items(), "its tray icon is registered with swaybar's tray host",
                   items())
        second = subprocess.run([self.program], capture_output=True, text=True, timeout=30)
        self.check(second.returncode == 0 and program.poll() is None, "a second start hands over to it",
                   second.stderr)
        program.terminate()
        try:
            program.wait(timeout=20)
        except subprocess.TimeoutExpired:
            program.kill()
        self.windows.pop("program")
        stderr = program.stderr.read()
        self.check(program.returncode == 0, "it ends on SIGTERM", f"{program.returncode}: {stderr[-2000:]}")

    def kept_checks(self):
        """One process reading again and again, as the program does (sway's tree is kept between
        readings): a window moved out of sight and back, and the focus, are still followed."""
        watch = subprocess.Popen([os.path.join(self.bin, "zelkin-probe"), "watch", "--interval", "300", "--count", "200"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = iter(watch.stdout)

        def titles(reading):
            return sorted(w["title"] for w in reading["windows"])

        def fronts(reading):
            return [w["title"] for w in reading["windows"] if w["front"]]

        def until(condition):
            deadline = time.monotonic() + 15
            last = None
            for line in lines:
                last = json.loads(line)
                if condition(last) or time.monotonic() > deadline:
                    break
            return last

        until(lambda r: True)
        # The window moved is not the one in front, so that only sway's IPC tells of the move.
        steps = [('[title="^Alpha "] focus', lambda r: fronts(r) == ["Alpha Notes"], fronts, "Alpha is in front"),
                 ('[title="^Gamma "] move to workspace 2', lambda r: titles(r) == ["Alpha Notes"], titles,
                  "a window moved out of sight is left out"),
                 ('[title="^Gamma "] move to workspace 1', lambda r: titles(r) == ["Alpha Notes", "Gamma Mail"], titles,
                  "a window moved back into sight is listed again"),
                 ('[title="^Gamma "] focus', lambda r: fronts(r) == ["Gamma Mail"], fronts, "the focus follows")]
        for command, condition, shown, what in steps:
            subprocess.run(["swaymsg", command], check=True, capture_output=True)
            last = until(condition)
            self.check(last is not None and condition(last), f"kept readings: {what}", last and shown(last))
        watch.terminate()
        watch.wait(timeout=10)

    def idle_checks(self, inject=("wtype", "x")):
        # Idle: grows while nothing happens, drops near 0 at a key press, then grows again.
        watch = subprocess.Popen([os.path.join(self.bin, "zelkin-probe"), "watch", "--interval", "250", "--count", "24"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        before, after = [], []
        for index, line in enumerate(watch.stdout):
            (before if index < 10 else after).append(json.loads(line)["idle"])
            if index == 9:
                subprocess.run(list(inject), check=True)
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
    run = Checks(args.desktop, args.bin, args.checks, args.program)
    try:
        run.run()
    except Exception as error:  # the report says why, and sway still ends
        run.check(False, "the checks ran to the end", repr(error))
    finally:
        run.finish()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--desktop", choices=("sway", "kwin"), required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--session")
    parser.add_argument("--checks")
    parser.add_argument("--program", default="")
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
