#!/usr/bin/env python3
"""GNOME Shell on Wayland: windows, their programs, the one in front, idle and pictures, through
the program's shell extension, and screen pictures through Mutter's screen casts over PipeWire.

Runs `gnome-shell --headless --wayland --no-x11` with two virtual monitors (1280x800 and 1024x768) as
an unprivileged user
(as root the test drops to `nobody`) with a private XDG_RUNTIME_DIR, its own session bus and a
private bus standing in for the system bus, and a private PipeWire daemon with WirePlumber (which
links a cast's stream to the program, as in a GNOME session). The extension is installed as the program installs it
(`zelkin-probe gnome-extension`, before the shell starts, as at a first log-in after installing).
A headless shell has no input devices: a small test-only extension focuses windows and types
through a virtual keyboard of the shell's own seat.

Usage: gnome_test.py --bin BUILD/bin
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
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_test  # noqa: E402

HERE = os.path.abspath(__file__)
PYTHON = desktop_test.PYTHON
UUID = "com.vantorel.zelkin.laptop@vantorel.com"
DRIVER = "test-driver@zelkin.vantorel.com"
BINARIES = ["zelkin-probe", "zelkin-test-window", "zelkin-test-pattern", "zelkin-test-screens"]
RED, GREEN, BLUE, YELLOW = (255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255), (255, 255, 0, 255)
# The session bus lets any user connect, so that a program of another user reaches the extension
# and the extension's own check is what refuses it (a default session bus refuses such a program
# before any call).
SESSION_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <policy context="default">
    <allow user="*"/>
  </policy>
</busconfig>
"""
SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


def outer(args):
    base = tempfile.mkdtemp(prefix="zelkin-gnome-")
    os.chmod(base, 0o755)
    bin_dir = os.path.join(base, "bin")
    os.mkdir(bin_dir)
    for name in BINARIES:
        shutil.copy2(os.path.join(args.bin, name), bin_dir)
    # The extension ships beside the bin folder, as in both installs.
    shutil.copytree(os.path.join(args.bin, "..", "share", "zelkin-laptop"), os.path.join(base, "share", "zelkin-laptop"))
    shutil.copytree(os.path.join(os.path.dirname(HERE), "gnome_test_extension"), os.path.join(base, "driver"))
    for name in os.listdir(os.path.dirname(HERE)):
        if name.endswith(".py"):
            shutil.copy(os.path.join(os.path.dirname(HERE), name), base)
    command = [PYTHON, os.path.join(base, os.path.basename(HERE)), "--bin", bin_dir, "--session", base,
               "--program", os.path.join(args.bin, "zelkin-laptop")]
    if os.getuid() == 0:
        user = pwd.getpwnam("nobody")
        for folder, dirs, files in os.walk(base):
            for name in [folder] + [os.path.join(folder, f) for f in files + dirs]:
                os.chown(name, user.pw_uid, user.pw_gid)
        command = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"] + command
    env = {k: v for k, v in os.environ.items() if k not in desktop_test.CLEARED}
    env["HOME"] = base
    stop = threading.Event()
    if os.getuid() == 0:
        open(os.path.join(base, "other-user-ready"), "w").close()
        threading.Thread(target=call_as_another_user, args=(base, stop), daemon=True).start()
    try:
        return subprocess.run(command, env=env, timeout=300).returncode
    except subprocess.TimeoutExpired:
        print("FAIL: the GNOME session did not end within 300 s", file=sys.stderr)
        return 1
    finally:
        stop.set()
        shutil.rmtree(base, ignore_errors=True)


def call_as_another_user(base, stop):
    """As root, for the checks: asks the extension for the windows as the user `daemon` once the
    checks name the session bus's address in a file, and leaves the answer in another."""
    request, answer = os.path.join(base, "other-user-request"), os.path.join(base, "other-user-answer")
    while not stop.is_set():
        if os.path.exists(request):
            address = open(request).read().strip()
            user = pwd.getpwnam("daemon")
            result = subprocess.run(["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups",
                                     "gdbus", "call", "--address", address, "--dest", "org.gnome.Shell", "--object-path",
                                     "/com/vantorel/zelkin/Shell", "--method", "com.vantorel.zelkin.Shell.GetWindows"],
                                    capture_output=True, text=True, timeout=30, env={"PATH": os.environ["PATH"]})
            with open(answer + ".part", "w") as f:
                f.write(result.stdout + result.stderr)
            os.rename(answer + ".part", answer)
            return
        stop.wait(0.2)


def session(args):
    """As the test user: a private system bus, then the checks in a session bus of their own."""
    base = args.session
    runtime = os.path.join(base, "runtime")
    os.mkdir(runtime, 0o700)
    config = os.path.join(base, "system-bus.conf")
    system_socket = os.path.join(base, "system_bus_socket")
    with open(config, "w") as f:
        f.write(SYSTEM_BUS_CONFIG.format(path=system_socket))
    log_path = os.path.join(base, "shell.log")
    log = open(log_path, "w")
    system_bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork"], stdout=log, stderr=log)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_SESSION_TYPE="wayland", XDG_CURRENT_DESKTOP="GNOME",
               DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={system_socket}", WAYLAND_DISPLAY="wayland-0")
    checks = [PYTHON, HERE, "--bin", args.bin, "--checks", base, "--program", args.program]
    session_config = os.path.join(base, "session-bus.conf")
    with open(session_config, "w") as f:
        f.write(SESSION_BUS_CONFIG)
    try:
        subprocess.run(["dbus-run-session", f"--config-file={session_config}", "--", *checks], env=env, stdout=log,
                       stderr=log, timeout=270)
    except subprocess.TimeoutExpired:
        pass
    finally:
        system_bus.terminate()
        system_bus.wait()
    report = os.path.join(base, "report.txt")
    text = open(report).read() if os.path.exists(report) else ""
    sys.stdout.write(text)
    if "PASS\n" not in text:
        print("--- the shell's log (tail) ---")
        print("".join(open(log_path, errors="replace").readlines()[-60:]))
        # The extensions' own errors, wherever they are in the log.
        print("".join(line for line in open(log_path, errors="replace") if "JS ERROR" in line)[-3000:])
        return 1
    return 0


def pixel(data, width, x, y):
    at = (y * width + x) * 4
    return tuple(data[at:at + 4])


class GnomeChecks(desktop_test.Checks):
    def __init__(self, bin_dir, base, program):
        super().__init__("gnome", bin_dir, base, program)
        self.shell = None
        self.media = []

    def start_pipewire(self):
        """PipeWire and its session manager, as a GNOME session runs them, on this session's bus."""
        log = open(os.path.join(self.base, "pipewire.log"), "w")
        self.media.append(subprocess.Popen(["pipewire"], stdout=log, stderr=log))
        socket = os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0")
        deadline = time.monotonic() + 20
        while not os.path.exists(socket) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.media.append(subprocess.Popen(["wireplumber"], stdout=log, stderr=log))
        return os.path.exists(socket)

    def cast_nodes(self):
        """The program's cast streams that PipeWire has now."""
        result = subprocess.run(["pw-dump"], capture_output=True, text=True, timeout=20)
        try:
            objects = json.loads(result.stdout)
        except ValueError:
            return None
        return [o for o in objects if o.get("type") == "PipeWire:Interface:Node"
                and (o.get("info") or {}).get("props", {}).get("node.name") == "zelkin-screen"]

    def gdbus(self, dest, path, method, *arguments):
        result = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method,
                                 *arguments], capture_output=True, text=True, timeout=20)
        return result.stdout.strip() if result.returncode == 0 else None

    def drive(self, method, *arguments):
        return self.gdbus("org.gnome.Shell", "/com/vantorel/zelkin/TestDriver", f"com.vantorel.zelkin.TestDriver.{method}",
                          *arguments)

    def shell_windows(self):
        reply = self.gdbus("org.gnome.Shell", "/com/vantorel/zelkin/Shell", "com.vantorel.zelkin.Shell.GetWindows")
        if reply is None:
            return None
        # gdbus prints ('…',): the JSON is the one string inside.
        text = reply[reply.index("'") + 1:reply.rindex("'")]
        return json.loads(text.encode().decode("unicode_escape").encode("latin-1").decode())

    def start_shell(self):
        self.shell = subprocess.Popen(["gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                       "1280x800", "--virtual-monitor", "1024x768"], stdout=subprocess.DEVNULL,
                                      stderr=None)
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and self.shell.poll() is None:
            if self.shell_windows() is not None and self.drive("Type") is not None:
                return True
            time.sleep(0.5)
        return False

    def run(self):
        # The first install, as the program makes it: files for this shell's format, turned on.
        result = subprocess.run([os.path.join(self.bin, "zelkin-probe"), "gnome-extension"], capture_output=True,
                                text=True, timeout=30)
        self.check(result.returncode == 0 and "legacy format" in result.stdout and "next log-in" in result.stdout,
                   "zelkin-probe gnome-extension installs the extension", result.stdout + result.stderr)
        installed = os.path.join(self.base, ".local/share/gnome-shell/extensions", UUID)
        self.check(os.path.exists(os.path.join(installed, "extension.js")), "its files are in the user's folder")
        enabled = subprocess.run(["gsettings", "get", "org.gnome.shell", "enabled-extensions"], capture_output=True,
                                 text=True).stdout
        self.check(UUID in enabled, "it is turned on", enabled)
        again = subprocess.run([os.path.join(self.bin, "zelkin-probe"), "gnome-extension"], capture_output=True, text=True)
        self.check("up to date" in again.stdout, "a second install changes nothing", again.stdout + again.stderr)
        shutil.copytree(os.path.join(self.base, "driver"),
                        os.path.join(self.base, ".local/share/gnome-shell/extensions", DRIVER))
        subprocess.run(["gsettings", "set", "org.gnome.shell", "enabled-extensions", f"['{UUID}', '{DRIVER}']"],
                       check=True)
        self.check(self.start_pipewire(), "PipeWire starts")
        if not self.check(self.start_shell(), "GNOME Shell starts with both extensions"):
            return

        shown = [("alpha-notes", "Alpha Notes", "org.example.AlphaNotes"),
                 ("beta-chat", "Beta Chat – ünïcode", "org.example.BetaChat"),
                 ("gamma-mail", "Gamma Mail", "org.example.GammaMail")]
        for program, title, app_id in shown:
            self.open_window(program, title, app_id)
            self.reading_until(lambda r: any(w["title"] == title for w in r["windows"]), title)
        self.drive("Activate", "Gamma Mail")
        reading = self.reading_until(lambda r: any(w["front"] and w["title"] == "Gamma Mail" for w in r["windows"]), "front")
        reading, notes = self.probe()
        listed = {w["title"]: w for w in reading["windows"]}
        for program, title, _ in shown:
            self.check(title in listed and listed[title]["app"] == program,
                       f"'{title}' is listed as {program} (by its process)", listed.get(title))
        fronts = [w["title"] for w in reading["windows"] if w["front"]]
        self.check(fronts == ["Gamma Mail"], "the focused window is the one in front", fronts)
        idle = reading["idle"]
        self.check(idle["key"] is None and idle["mouse"] is None and idle["separate"] is False
                   and isinstance(idle["any"], (int, float)), "idle: only \"any\", not separate", idle)
        for source in ("GNOME Shell extension " + UUID, "by the window's process id", "org.gnome.Mutter.IdleMonitor",
                       "screen pictures: org.gnome.Mutter.ScreenCast over PipeWire",
                       "window pictures: the GNOME Shell extension"):
            self.check(source in notes, f"the diagnostics name {source}", notes)

        for title in ("Alpha Notes", "Beta Chat – ünïcode"):
            self.drive("Activate", title)
            reading = self.reading_until(lambda r: [w["title"] for w in r["windows"] if w["front"]] == [title], title,
                                         limit=5)
            fronts = [w["title"] for w in reading["windows"] if w["front"]]
            self.check(fronts == [title], f"after focusing '{title}' it is the one in front", fronts)

        self.windows.pop("Beta Chat – ünïcode").terminate()
        reading = self.reading_until(lambda r: all(w["title"] != "Beta Chat – ünïcode" for w in r["windows"]), "closed")
        titles = sorted(w["title"] for w in reading["windows"])
        self.check(titles == ["Alpha Notes", "Gamma Mail"], "the closed window is gone", titles)

        self.other_user_checks()
        self.idle_checks()
        self.picture_checks()
        self.disabled_checks()
        self.program_checks()

    def other_user_checks(self):
        if not os.path.exists(os.path.join(self.base, "other-user-ready")):
            self.say("not checked: a program of another user (the test runs without root, so it cannot act as one)")
            return
        answer = os.path.join(self.base, "other-user-answer")
        with open(os.path.join(self.base, "other-user-request"), "w") as f:
            f.write(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        deadline = time.monotonic() + 30
        while not os.path.exists(answer) and time.monotonic() < deadline:
            time.sleep(0.2)
        text = open(answer).read() if os.path.exists(answer) else "no answer"
        self.check("AccessDenied" in text and "own user" in text and "Alpha" not in text,
                   "a program of another user on the bus is refused", text)

    def idle_checks(self):
        watch = subprocess.Popen([os.path.join(self.bin, "zelkin-probe"), "watch", "--interval", "250", "--count", "24"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        before, after = [], []
        for index, line in enumerate(watch.stdout):
            (before if index < 10 else after).append(json.loads(line)["idle"])
            if index == 9:
                self.drive("Type")
        watch.wait(timeout=30)
        any_before = [i["any"] for i in before]
        any_after = [i["any"] for i in after]
        self.say(f"idle before the key: {any_before}")
        self.say(f"idle after the key: {any_after}")
        if self.check(all(a is not None for a in any_before + any_after), "idle is known in every reading"):
            self.check(max(any_before) >= 2.0, "idle had grown before the key", any_before)
            low = min(any_after)
            self.check(low < 1.0, "idle drops near 0 at the key", any_after)
            self.check(any_after[-1] >= low + 1.0, "idle grows again after the key", any_after)
        self.check(all(i["separate"] is False and i["key"] is None for i in before + after), "keys are never told apart")

    def picture_checks(self):
        self.start_pattern()
        self.drive("Activate", "Pattern")
        time.sleep(1.0)  # its first frame drawn
        window = next(w for w in self.shell_windows() if w["title"] == "Pattern")
        frame, buffer = window["frame"], window["buffer"]
        self.say(f"pattern window: frame {frame}, buffer {buffer}")

        # The shell's monitors, in its order: the pictures come in the same order, 640 wide at most.
        reply = self.gdbus("org.gnome.Shell", "/com/vantorel/zelkin/Shell", "com.vantorel.zelkin.Shell.GetMonitors")
        monitors = json.loads(reply[reply.index("'") + 1:reply.rindex("'")])
        sizes = [(640, m["height"] * 640 // m["width"]) if m["width"] > 640 else (m["width"], m["height"])
                 for m in monitors]
        self.say(f"monitors {monitors}")
        self.check(sorted(sizes) == [(640, 400), (640, 480)], "the shell shows two monitors", monitors)
        centre_x, centre_y = frame["x"] + frame["width"] // 2, frame["y"] + frame["height"] // 2
        shown_on = next(i for i, m in enumerate(monitors) if m["x"] <= centre_x < m["x"] + m["width"]
                        and m["y"] <= centre_y < m["y"] + m["height"])
        monitor, width = monitors[shown_on], sizes[shown_on][0]

        def at(x, y):  # a point of the layout in the picture of the pattern's monitor
            return ((x - monitor["x"]) * width // monitor["width"], (y - monitor["y"]) * width // monitor["width"])
        # GTK draws its own title bar on GNOME: the pattern's lower part is found from the frame's bottom.
        bottom = frame["y"] + frame["height"] - 12
        left, right = at(frame["x"] + frame["width"] // 4, bottom), at(frame["x"] + 3 * frame["width"] // 4, bottom)
        picture = os.path.join(self.base, f"screen-{shown_on + 1}.rgba")

        ask = self.start_screens()
        first = ask("screens 0")
        self.check([(s["width"], s["height"], s["unchanged"]) for s in first["screens"]] ==
                   [size + (False,) for size in sizes], "a picture of each monitor, in the shell's order", first)
        with open(picture, "rb") as f:
            data = f.read()
        got = [pixel(data, width, *left), pixel(data, width, *right)]
        self.check(got == [GREEN, BLUE], "the screen picture shows the window's colours in place", got)
        nodes = self.cast_nodes()
        self.check(nodes is not None and len(nodes) == 2, "the pictures came through a cast per monitor, kept open "
                   "between calls", nodes)
        # Mutter sends frames at the rate agreed: at most one a second, whatever changes.
        formats = [(n.get("info") or {}).get("params", {}).get("Format", []) for n in nodes or []]
        rates = [f[0].get("maxFramerate") if f else None for f in formats]
        self.check(rates and all(r == {"num": 1, "denom": 1} for r in rates), "the casts agreed on a frame a second",
                   rates)
        # Mutter sends a frame only when something on the monitor changed: with nothing drawn, unchanged.
        settled = [first]
        for _ in range(4):
            settled.append(ask(f"screens {settled[-1]['generation']}"))
            if all(s["unchanged"] for s in settled[-1]["screens"]):
                break
        self.check([(s["width"], s["height"], s["unchanged"]) for s in settled[-1]["screens"]] ==
                   [size + (True,) for size in sizes], "a reply with nothing drawn since says unchanged",
                   [s["screens"] for s in settled])
        stale = ask(f"screens {first['generation']}")
        self.check([s["unchanged"] for s in stale["screens"]] == [False, False], "naming an older reply gives pictures",
                   stale)
        self.windows["Pattern"].send_signal(signal.SIGUSR1)
        time.sleep(0.5)
        # Mutter is asked for a frame a second at most: the change's frame comes within one.
        changed = ask(f"screens {stale['generation']}")
        for _ in range(3):
            if len(changed["screens"]) > shown_on and not changed["screens"][shown_on]["unchanged"]:
                break
            time.sleep(0.5)
            changed = ask(f"screens {changed['generation']}")
        self.check([s["unchanged"] for s in changed["screens"]] == [i != shown_on for i in range(len(sizes))],
                   "after a change, a new picture of its monitor only", changed)
        with open(picture, "rb") as f:
            got = pixel(f.read(), width, *left)
        self.check(got == YELLOW, "the new picture shows the change", got)
        # The user turns the casts off (the shell's screen-sharing indicator): the next pictures come
        # from new casts, not "unchanged" from the ended ones.
        stopped = self.drive("StopCasts")
        self.check(stopped == "(uint32 1,)", "the shell had one cast session to turn off", stopped)
        self.windows["Pattern"].send_signal(signal.SIGUSR2)
        time.sleep(0.5)
        after_stop, got = [], None
        for _ in range(10):
            after_stop.append(ask(f"screens {(after_stop or [changed])[-1]['generation']}"))
            if len(after_stop[-1]["screens"]) > shown_on and not after_stop[-1]["screens"][shown_on]["unchanged"]:
                with open(picture, "rb") as f:
                    got = pixel(f.read(), width, *left)
                if got == GREEN:
                    break
            time.sleep(0.5)
        self.check(got == GREEN, "after the casts were turned off, a change still gives a new picture",
                   [a["screens"] for a in after_stop])
        self.fallback_checks()

        # The strip: the window's own pixels (frame, not the shadow around it), also when covered.
        self.drive("Activate", "Alpha Notes")
        self.drive("Raise", "Alpha Notes")
        time.sleep(0.5)
        strip = min(frame["height"] // 5, 220)
        top = ask("top Pattern")
        self.check(top["pictures"] == [[frame["width"], strip]], f"the top strip is {frame['width']}x{strip}", top)
        if top["pictures"] == [[frame["width"], strip]]:
            with open(os.path.join(self.base, "top.rgba"), "rb") as f:
                data = f.read()
            got = [pixel(data, frame["width"], frame["width"] // 2, strip - 1),
                   pixel(data, frame["width"], 2, strip - 1)]
            self.check(got == [RED, RED], "the strip holds the window's own pixels where another covers it", got)
        for title in ("pattern", "Pattern ", "Patt"):
            self.check(ask(f"top {title}")["pictures"] == [], f"'{title}' matches no window")
        result = subprocess.run([os.path.join(self.bin, "zelkin-probe"), "window-top", "Pattern",
                                 os.path.join(self.base, "top.png")], capture_output=True, text=True)
        self.check(result.returncode == 0 and result.stdout.strip().endswith(f"{frame['width']}x{strip}"),
                   "zelkin-probe window-top writes the strip", result.stdout + result.stderr)

        # Nothing is cast while no picture is asked for: the casts close half a minute after the last
        # request, and the next request opens them again.
        deadline = time.monotonic() + 60
        while self.cast_nodes() and time.monotonic() < deadline:
            time.sleep(1)
        self.check(self.cast_nodes() == [], "the casts close when no picture was asked for a while", self.cast_nodes())
        again = ask("screens 0")
        self.check([s["unchanged"] for s in again["screens"]] == [False, False] and len(self.cast_nodes() or []) == 2,
                   "the next request opens them again", again)
        self.stop_screens()

    def fallback_checks(self):
        """`zelkin-probe screens` through the cast, and through the extension's PNG when PipeWire is not
        reachable; the diagnostics say which."""
        for remote, path in ((None, "org.gnome.Mutter.ScreenCast over PipeWire"),
                             ("/nonexistent/pipewire-0", "the GNOME Shell extension, as PNG")):
            env = dict(os.environ)
            if remote:
                env["PIPEWIRE_REMOTE"] = remote
            folder = os.path.join(self.base, "one-shot-" + ("png" if remote else "cast"))
            os.mkdir(folder)
            result = subprocess.run([os.path.join(self.bin, "zelkin-probe"), "screens", folder], capture_output=True,
                                    text=True, env=env, timeout=60)
            self.check(result.returncode == 0 and sorted(os.listdir(folder)) == ["screen-1.png", "screen-2.png"],
                       f"zelkin-probe screens writes the picture through {path}", result.stdout + result.stderr)
            notes = subprocess.run([os.path.join(self.bin, "zelkin-probe"), "computer"], capture_output=True, text=True,
                                   env=env, timeout=60).stderr
            self.check("screen pictures: " + path in notes, f"the diagnostics name {path}", notes)

    def disabled_checks(self):
        self.gdbus("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions.DisableExtension", UUID)
        reading, notes = self.probe()
        self.check(reading["windows"] == [], "with the extension off no window is read", reading["windows"])
        self.check(f"gnome-extensions enable {UUID}" in notes, "the diagnostics give the command that turns it on", notes)
        self.gdbus("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions.EnableExtension", UUID)
        reading = self.reading_until(lambda r: r["windows"], "enabled again", limit=10)
        self.check(len(reading["windows"]) == 3, "turned on again, the windows are read", reading["windows"])

    def program_checks(self):
        """The program itself, native on GNOME: it brings the user's extension up to date at its start."""
        if not os.access(self.program, os.X_OK):
            self.check(False, "the program can be run by the test user", self.program)
            return
        script = os.path.join(self.base, ".local/share/gnome-shell/extensions", UUID, "extension.js")
        os.remove(script)
        program = subprocess.Popen([self.program, "--hidden"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True, env=dict(os.environ, GDK_BACKEND="wayland"))
        self.windows["program"] = program
        deadline = time.monotonic() + 60
        while not os.path.exists(script) and time.monotonic() < deadline and program.poll() is None:
            time.sleep(0.5)
        self.check(os.path.exists(script), "the program puts back the extension's missing file at its start")
        program.terminate()
        try:
            program.wait(timeout=20)
        except subprocess.TimeoutExpired:
            program.kill()
        self.windows.pop("program")
        stderr = program.stderr.read()
        self.check("installed the GNOME Shell extension" in stderr and "next log-in" in stderr,
                   "and says GNOME loads it at the next log-in", stderr[-2000:])

    def finish(self):
        for process in self.windows.values():
            process.terminate()
        for process in self.media:
            process.terminate()
        self.say("PASS" if self.failures == 0 else f"{self.failures} checks failed")
        if self.shell:
            self.shell.terminate()
            try:
                self.shell.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.shell.kill()


def checks(args):
    run = GnomeChecks(args.bin, args.checks, args.program)
    try:
        run.run()
    except Exception as error:  # the report says why, and the shell still ends
        run.check(False, "the checks ran to the end", repr(error))
    finally:
        run.finish()


def main():
    parser = argparse.ArgumentParser()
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
    if not shutil.which("gnome-shell"):
        print("FAIL: gnome-shell is not installed (Debian: gnome-shell)", file=sys.stderr)
        return 1
    return outer(args)


if __name__ == "__main__":
    sys.exit(main())
