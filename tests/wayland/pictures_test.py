#!/usr/bin/env python3
"""Pictures on a headless sway (screencopy) or KWin (its screenshot service): the screens replies
and a window's top strip.

Runs in the same session set-up as desktop_test.py (a headless compositor of its own, as an
unprivileged user). A native window of known colours (zelkin-test-pattern) is shown; the screens
replies come from zelkin-test-screens, which calls the probe as the program does.

Usage: pictures_test.py --desktop sway|kwin --bin BUILD/bin
"""
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_test  # noqa: E402

MAGENTA, RED, GREEN, BLUE, YELLOW = (255, 0, 255, 255), (255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255), (255, 255, 0, 255)


def pixel(data, width, x, y):
    at = (y * width + x) * 4
    return tuple(data[at:at + 4])


def pattern_points(w, h):
    """Points of a zelkin-test-pattern window w×h and the colour each shows."""
    band = h * 2 // 5
    return [((w // 2, band // 2), RED), ((w // 4, band + (h - band) // 2), GREEN),
            ((3 * w // 4, band + (h - band) // 2), BLUE)]


class PictureChecks(desktop_test.Checks):
    def file(self, name):
        with open(os.path.join(self.base, name), "rb") as f:
            return f.read()

    def run(self):
        if self.desktop == "kwin":
            self.run_kwin()
            return
        # No title bars or borders: the window's area is exactly what it draws.
        subprocess.run(["swaymsg", "default_border none"], check=True, capture_output=True)
        pattern = self.start_pattern()
        time.sleep(1.0)  # its first frame drawn
        tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree"], capture_output=True, text=True).stdout)
        outputs = json.loads(subprocess.run(["swaymsg", "-t", "get_outputs"], capture_output=True, text=True).stdout)
        output = outputs[0]["rect"]
        rect = self.find(tree, "Pattern")["rect"]
        self.say(f"output {output}, window {rect}")

        ask = self.start_screens()

        def screen_pixels():
            return self.file("screen-1.rgba")

        # A whole reply: one picture, 640 wide, of the output's height in proportion.
        first = ask("screens 0")
        width = min(output["width"], 640)
        height = max(1, width * output["height"] // output["width"])
        self.check([(s["width"], s["height"], s["unchanged"]) for s in first["screens"]] == [(width, height, False)],
                   f"one screen picture of {width}x{height}", first)
        ratio = output["width"] / width

        def at(x, y):  # a point of the window, in the screen picture
            return pixel(screen_pixels(), width, int((rect["x"] + x) / ratio), int((rect["y"] + y) / ratio))

        w, h = rect["width"], rect["height"]
        band = h * 2 // 5
        expected = pattern_points(w, h)
        got = [at(x, y) for (x, y), _ in expected]
        self.check(got == [c for _, c in expected], "the screen picture shows the window's colours in place",
                   got)

        # Nothing drawn since: unchanged.
        second = ask(f"screens {first['generation']}")
        self.check([s["unchanged"] for s in second["screens"]] == [True] and
                   (second["screens"][0]["width"], second["screens"][0]["height"]) == (width, height),
                   "a second reply with nothing drawn says unchanged", second)
        # A reply that names an older one gets the picture again.
        stale = ask(f"screens {first['generation']}")
        self.check([s["unchanged"] for s in stale["screens"]] == [False], "naming an older reply gives a picture",
                   stale)
        last = ask(f"screens {stale['generation']}")
        self.check([s["unchanged"] for s in last["screens"]] == [True], "and after it, unchanged again", last)

        # The window draws: the next reply is a new picture that shows it.
        pattern.send_signal(signal.SIGUSR1)
        time.sleep(0.5)
        changed = ask(f"screens {last['generation']}")
        self.check([s["unchanged"] for s in changed["screens"]] == [False], "after a change, a new picture", changed)
        got = at(w // 4, band + (h - band) // 2)
        self.check(got == YELLOW, "the new picture shows the change", got)
        settled = [changed]
        for _ in range(3):
            settled.append(ask(f"screens {settled[-1]['generation']}"))
            if settled[-1]["screens"][0]["unchanged"]:
                break
        self.check(settled[-1]["screens"][0]["unchanged"], "once nothing is drawn, unchanged again",
                   [s["screens"] for s in settled])

        # The window's top strip: its full width, a fifth of its height (at most 220 rows).
        strip = min(h // 5, 220)
        top = ask("top Pattern")
        self.check(top["pictures"] == [[w, strip]], f"the top strip is {w}x{strip}", top)
        if top["pictures"] == [[w, strip]]:
            with open(os.path.join(self.base, "top.rgba"), "rb") as f:
                data = f.read()
            got = [pixel(data, w, 0, 0), pixel(data, w, w - 1, 9), pixel(data, w, w // 2, 10), pixel(data, w, 0, strip - 1)]
            self.check(got == [MAGENTA, MAGENTA, RED, RED], "the strip holds the window's own top rows", got)
        for title in ("pattern", "Pattern ", "Patt"):
            self.check(ask(f"top {title}")["pictures"] == [], f"'{title}' matches no window")
        # On another workspace the window is out of sight: no strip.
        subprocess.run(["swaymsg", "workspace 2"], check=True, capture_output=True)
        self.check(ask("top Pattern")["pictures"] == [], "a window out of sight gives no strip")
        subprocess.run(["swaymsg", "workspace 1"], check=True, capture_output=True)
        # The command-line tool gives the same strip.
        result = subprocess.run([os.path.join(self.bin, "zelkin-probe"), "window-top", "Pattern",
                                 os.path.join(self.base, "top.png")], capture_output=True, text=True)
        self.check(result.returncode == 0 and result.stdout.strip().endswith(f"{w}x{strip}"),
                   "zelkin-probe window-top writes the strip", result.stdout + result.stderr)
        self.stop_screens()

    def run_kwin(self):
        probe = os.path.join(self.bin, "zelkin-probe")
        pattern = self.start_pattern()
        # A known place and size on the 1280×800 output, without a frame: its area is what it draws.
        x, y, w, h = 160, 100, 480, 400
        self.place("Pattern", x, y, w, h)
        time.sleep(1.0)  # drawn at its new size

        # Without a desktop entry KWin refuses, and the probe says what to do.
        refused = subprocess.run([probe, "screens", os.path.join(self.base, "refused")], capture_output=True,
                                 text=True, timeout=30)
        self.check(refused.returncode == 3 and f"Exec={probe} " in refused.stderr and
                   "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2" in refused.stderr,
                   "without a desktop entry KWin refuses, and the probe says what to do", refused.stderr)
        for name in ("zelkin-probe", "zelkin-test-screens"):
            self.desktop_entry(name, os.path.join(self.bin, name),
                               "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2")
        # KWin reads the applications folders again when it next sees them changed.
        deadline = time.monotonic() + 20
        while True:
            _, notes = self.probe()
            if "org.kde.KWin.ScreenShot2), allowed" in notes or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.check("org.kde.KWin.ScreenShot2), allowed" in notes, "the diagnostics say KWin allows the pictures", notes)

        ask = self.start_screens()
        width, height, ratio = 640, 400, 2

        def at(px, py):  # a point of the window, in the screen picture
            return pixel(self.file("screen-1.rgba"), width, (x + px) // ratio, (y + py) // ratio)

        def shows(points):
            return [at(px, py) for (px, py), _ in points]

        expected = pattern_points(w, h)
        # KWin tells nothing of what was drawn: every reply pictures every screen, rightly.
        replies = [ask("screens 0")]
        replies.append(ask(f"screens {replies[0]['generation']}"))
        for index, reply in enumerate(replies):
            self.check([(s["width"], s["height"], s["unchanged"]) for s in reply["screens"]] == [(width, height, False)],
                       f"reply {index + 1}: one whole screen picture of {width}x{height}", reply)
            self.check(shows(expected) == [c for _, c in expected],
                       f"reply {index + 1}: the screen picture shows the window's colours in place", shows(expected))
        pattern.send_signal(signal.SIGUSR1)
        time.sleep(0.5)
        changed = ask(f"screens {replies[-1]['generation']}")
        got = at(w // 4, h * 2 // 5 + (h - h * 2 // 5) // 2)
        self.check(changed["screens"][0]["unchanged"] is False and got == YELLOW, "a change shows in the next picture",
                   got)

        # Another program's window covers the pattern's upper half; the strip is still the pattern's own.
        self.open_window("cover", "Cover", "org.example.Cover")
        self.reading_until(lambda r: any(w["title"] == "Cover" for w in r["windows"]), "Cover")
        self.place("Cover", x, y, w, h // 2)
        time.sleep(1.0)
        ask("screens 0")
        self.check(at(w // 2, 30) != RED, "the cover lies over the pattern on the screen", at(w // 2, 30))
        strip = min(h // 5, 220)
        top = ask("top Pattern")
        self.check(top["pictures"] == [[w, strip]], f"the top strip is {w}x{strip}", top)
        if top["pictures"] == [[w, strip]]:
            data = self.file("top.rgba")
            got = [pixel(data, w, 0, 0), pixel(data, w, w - 1, 9), pixel(data, w, w // 2, 10), pixel(data, w, 0, strip - 1)]
            self.check(got == [MAGENTA, MAGENTA, RED, RED], "the strip holds the covered window's own top rows", got)
        for title in ("pattern", "Pattern ", "Patt"):
            self.check(ask(f"top {title}")["pictures"] == [], f"'{title}' matches no window")
        self.kwin_script("minimise", self.each_window("Pattern", "c.minimized = true;"))
        time.sleep(0.5)
        self.check(ask("top Pattern")["pictures"] == [], "a minimised window gives no strip")
        self.kwin_script("restore", self.each_window("Pattern", "c.minimized = false;"))
        time.sleep(0.5)
        result = subprocess.run([probe, "window-top", "Pattern", os.path.join(self.base, "top.png")],
                                capture_output=True, text=True)
        self.check(result.returncode == 0 and result.stdout.strip().endswith(f"{w}x{strip}"),
                   "zelkin-probe window-top writes the strip", result.stdout + result.stderr)
        self.stop_screens()

    @staticmethod
    def each_window(title, body):
        return ("var cs = workspace.clientList(); for (var i = 0; i < cs.length; ++i) { var c = cs[i]; "
                f"if (c.caption == {json.dumps(title)}) {{ {body} }} }}")

    def place(self, title, x, y, w, h):
        """Puts a window without a frame at a known place on KWin, in front."""
        self.kwin_script("place", self.each_window(
            title, f"c.noBorder = true; c.frameGeometry = {{x: {x}, y: {y}, width: {w}, height: {h}}}; "
                   "workspace.activeClient = c;"))

    def find(self, node, title):
        if node.get("name") == title and "pid" in node:
            return node
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            found = self.find(child, title)
            if found:
                return found
        return None


if __name__ == "__main__":
    desktop_test.HERE = os.path.abspath(__file__)
    desktop_test.BINARIES += ["zelkin-test-pattern", "zelkin-test-screens"]
    desktop_test.Checks = PictureChecks
    sys.exit(desktop_test.main())
