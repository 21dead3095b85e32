#!/usr/bin/python3
"""The window as a screen reader meets it.

Starts the updater on an X display with the accessibility bus, inside the simulated
device world, and reads the window through AT-SPI (pyatspi), the way assistive
technology does: on each step the buttons that show are named by their captions, the
picture is described in the build's language, the progress bar is there when the step
has one, and on the error steps the code label reads the code shown. The keys a
keyboard user has work too: the step's main button has the focus, and Enter or Space
presses it. Step 17 lasts only until the next report of the driver worker: it is heard
as a screen reader hears it, by the description its picture announces.

The service route's steps (48, 17, 64) need elevated starts; they go to the stand-in
pkexec of tests/elevation, which runs the started program as this user (the driver tool
then refuses to work, which changes nothing) and records what it was asked to run.

Run inside tolvane-sim, under Xvfb, inside a D-Bus session (run-a11y.sh sets that up):
    window_a11y.py --program PATH [--language pl|en] [--pkexec-dir DIR]
                   [--expect-helper PATH] [--pkexec-record FILE]
--expect-helper: the program must ask pkexec to run that helper, with the task as its
first argument, and the stand-in must find the helper's polkit action for each task.
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pyatspi
from gi.repository import GLib

WINDOW_TITLE = "Tolvane Aktualizator"


def time_factor():
    """The tests' one time factor (tests/common/TestTime.h), from the program that
    prints it; 1 without one."""
    program = os.environ.get("TOLVANE_TEST_TIME_FACTOR_PROGRAM")
    if not program:
        return 1.0
    return float(subprocess.run([program], capture_output=True, text=True, check=True, timeout=10).stdout)


FACTOR = time_factor()


def stretched(seconds):
    """A bound of a wait for the program or the world, stretched by the time factor."""
    return seconds * FACTOR

# What each picture tells the user, in both editions.
PICTURES = {
    "Image1": ("Connect the device to the computer with the USB cable.",
               "Podłącz urządzenie do komputera kablem USB."),
    "Image2": ("Press the ON/OFF button and hold it for about 30 seconds. The program will tell you "
               "when to release it.",
               "Naciśnij przycisk ON/OFF i przytrzymaj go przez około 30 sekund. Program powie, kiedy "
               "go puścić."),
    "Image3": ("Something went wrong. Call the contact centre and give the error code shown below.",
               "Coś poszło nie tak. Zadzwoń do centrum kontaktowego i podaj kod błędu widoczny poniżej."),
    "Image4": ("Something went wrong; most likely the button was released too early. Try again "
               "following the instructions. If the error repeats, call the contact centre and give the "
               "error code shown below.",
               "Coś poszło nie tak; najczęściej przycisk został puszczony za wcześnie. Spróbuj jeszcze "
               "raz zgodnie z instrukcją. Jeśli błąd się powtórzy, zadzwoń do centrum kontaktowego i "
               "podaj kod błędu widoczny poniżej."),
    "Image5": ("Release the ON/OFF button. The update is in progress.",
               "Puść przycisk ON/OFF. Trwa aktualizacja."),
    "Image6": ("Release the ON/OFF button and disconnect the device from the computer, then click Next.",
               "Puść przycisk ON/OFF i odłącz urządzenie od komputera, a potem kliknij Dalej."),
    "Image8": ("The update has finished successfully. The device has been updated.",
               "Aktualizacja zakończyła się pomyślnie. Urządzenie zostało zaktualizowane."),
    "Image11": ("Keep holding the button. If a request to install a driver shows up, accept it while still "
                "holding the ON/OFF button.",
                "Trzymaj dalej przycisk. Jeśli pojawi się prośba o instalację sterownika, zaakceptuj ją, wciąż "
                "trzymając przycisk ON/OFF."),
    "Image12": ("Keep the ON/OFF button pressed until the progress bar is full.",
                "Trzymaj wciśnięty przycisk ON/OFF, aż pasek postępu się zapełni."),
}

# Step: (picture, buttons from left to right, progress bar shown). The captions are
# Polish in every build.
STEPS = {
    0: ("Image1", ["Dalej >"], False),
    16: ("Image2", [], False),
    17: ("Image5", [], False),
    32: ("Image3", ["Zakończ"], False),
    48: ("Image11", [], False),
    64: ("Image12", [], True),
    80: ("Image5", [], True),
    160: ("Image6", ["Dalej >"], False),
    224: ("Image8", ["Zakończ"], False),
    240: ("Image4", ["Zakończ", "Spróbuj jeszcze raz"], False),
}

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text, flush=True)


# ---- the simulated world ------------------------------------------------------------------

def world(command):
    """One action on the world's control socket; returns the data lines of the answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(stretched(10))
        s.connect(os.environ["TOLVANE_SIM_CONTROL"])
        s.sendall((command + "\n").encode())
        buffer = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("world closed the socket after: " + command)
            buffer += chunk
            lines = buffer.decode().split("\n")
            for i, line in enumerate(lines[:-1]):
                if line == "ok":
                    return lines[:i]
                if line.startswith("error:"):
                    raise RuntimeError(command + ": " + line)


# ---- the program ----------------------------------------------------------------------------

class Program:
    def __init__(self, path, folder, args=(), extra_env=None):
        env = dict(os.environ)
        env.update({
            "APPDATA": folder,
            "TOLVANE_TRACE": "steps",
            "QT_QPA_PLATFORM": "xcb",
            # Qt talks to the accessibility bus only when something asks for it.
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        })
        env.update(extra_env or {})
        self.lines = []
        self.seen = 0
        self.lock = threading.Condition()
        self.process = subprocess.Popen([path] + list(args), env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stderr:
            with self.lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.lock.notify_all()

    def wait_line(self, text, seconds):
        """Waits for a line holding text that came after the last one waited for."""
        deadline = time.monotonic() + stretched(seconds)
        with self.lock:
            while True:
                hits = [i for i in range(self.seen, len(self.lines)) if text in self.lines[i]]
                if hits:
                    self.seen = hits[0] + 1
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(min(left, 0.05))
                pump_events()
        return True

    def output(self):
        with self.lock:
            return "\n".join(self.lines)

    def wait_exit(self, seconds):
        try:
            return self.process.wait(stretched(seconds))
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(5)


# ---- what the window announces ------------------------------------------------------------------

class Announcements:
    """What the window's picture announces when its description changes, in order, as
    AT-SPI delivers it to a screen reader (object:property-change:accessible-description):
    the new text where the toolkit sends it with the event (Qt 6.5 and later), otherwise
    None (Qt 6.4 sends only the object, whose description is by then the next one)."""

    def __init__(self):
        self.heard = []
        pyatspi.Registry.registerEventListener(self._on_event, "object:property-change:accessible-description")

    def _on_event(self, event):
        try:
            if event.source is not None and event.source.name == "UIImage":
                self.heard.append(event.any_data if isinstance(event.any_data, str) else None)
        except Exception:  # an object gone before it was asked
            pass

    def close(self):
        pyatspi.Registry.deregisterEventListener(self._on_event, "object:property-change:accessible-description")


def pump_events():
    """Delivers the accessibility events that have arrived (the listeners run here)."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


# ---- the accessible tree ----------------------------------------------------------------------

def find_window(seconds=15):
    deadline = time.monotonic() + stretched(seconds)
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None:
                continue
            for child in app:
                if child is not None and child.name == WINDOW_TITLE:
                    return app, child
        time.sleep(0.2)
    return None, None


# The push button's role name: "push button" in Debian 12's at-spi2-core (2.46),
# "button" in Debian 13's (2.56); the same role.
BUTTON_ROLE_NAMES = ("push button", "button")


def nodes(root):
    """Every accessible under root, with what a screen reader reads of it."""
    found = []

    def walk(acc):
        for child in acc:
            if child is None:
                continue
            states = child.getState()
            entry = {
                "role": child.getRoleName(),
                "name": child.name,
                "description": child.description,
                "showing": states.contains(pyatspi.STATE_SHOWING),
                "focused": states.contains(pyatspi.STATE_FOCUSED),
                "x": child.queryComponent().getExtents(pyatspi.WINDOW_COORDS).x,
                "text": None,
            }
            try:
                text = child.queryText()
                entry["text"] = text.getText(0, text.characterCount)
            except NotImplementedError:
                pass
            found.append(entry)
            walk(child)

    walk(root)
    return found


def read_step(app, window, step, language, code=None, seconds=5):
    """Waits until the tree shows the step as a screen reader should hear it; reports what
    differs when it never does. Returns the tree as last read."""
    picture, buttons, progress = STEPS[step]
    description = PICTURES[picture][0 if language == "en" else 1]
    deadline = time.monotonic() + stretched(seconds)
    while True:
        pump_events()
        app.clear_cache()
        tree = nodes(window)
        problems = []
        shown = sorted((n for n in tree if n["role"] in BUTTON_ROLE_NAMES and n["showing"]), key=lambda n: n["x"])
        if [n["name"] for n in shown] != buttons:
            problems.append("buttons heard %s, expected %s" % ([n["name"] for n in shown], buttons))
        images = [n for n in tree if n["name"] == "UIImage"]
        if len(images) != 1 or images[0]["description"] != description:
            problems.append("picture described as %r, expected %r"
                            % ([n["description"] for n in images], description))
        bars = [n for n in tree if n["role"] == "progress bar" and n["showing"]]
        if len(bars) != (1 if progress else 0):
            problems.append("%d progress bar(s) heard, expected %d" % (len(bars), 1 if progress else 0))
        if code is not None:
            # A label's text is its accessible name; the text interface, where Qt offers
            # one, must agree.
            labels = [n for n in tree if n["role"] == "label" and n["showing"] and n["name"].startswith("0x")]
            if [(n["name"], n["text"] or n["name"]) for n in labels] != [(code, code)]:
                problems.append("code label heard as %s, expected %r"
                                % ([(n["name"], n["text"]) for n in labels], code))
        if buttons:
            main = shown[-1] if shown else None
            if main is None or not main["focused"]:
                problems.append("the main button %r does not have the focus" % buttons[-1])
        if not problems:
            return tree
        if time.monotonic() > deadline:
            for p in problems:
                fail("step %d: %s" % (step, p))
            return tree
        time.sleep(0.1)


# ---- the keyboard -------------------------------------------------------------------------------

def focus_window():
    wid = subprocess.run(["xdotool", "search", "--sync", "--name", WINDOW_TITLE],
                         capture_output=True, text=True, timeout=stretched(10)).stdout.split()
    if not wid:
        raise RuntimeError("no X window named " + WINDOW_TITLE)
    subprocess.run(["xdotool", "windowfocus", "--sync", wid[0]], check=True, timeout=stretched(10))


def press(key):
    subprocess.run(["xdotool", "key", key], check=True, timeout=stretched(10))


def expect_step(program, step, seconds=10):
    if not program.wait_line("step %d entered" % step, seconds):
        fail("step %d never came; the program said:\n%s" % (step, program.output()))
        return False
    return True


def check_carried_line(program, sizes):
    """The program's first words say which images it carries; the device got them."""
    marker = "TOLVANE STAND-IN FIRMWARE".encode().hex()
    parts = []
    for index, (name, size) in enumerate(zip(("FWCLEARED", "FWWF"), sizes), start=1):
        received = world("hid-image-hex %d" % index)[0]
        kind = "stand-in" if received.lower().startswith(marker) else "real"
        parts.append("%s %s bytes (%s)" % (name, size, kind))
    expected = "firmware images: " + ", ".join(parts)
    lines = program.output().split("\n")
    said = [i for i, line in enumerate(lines) if "firmware images:" in line]
    if len(said) != 1 or not lines[said[0]].endswith(expected):
        fail("the program said %r about its images, expected %r" % ([lines[i] for i in said], expected))
    elif any("hidapi" in line for line in lines[:said[0]]):
        fail("the images are named only after the working folder was prepared")


# ---- the service route's steps ------------------------------------------------------------------

def unescaped(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append("\n" if text[i + 1] == "n" else text[i + 1])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def pkexec_calls(record):
    """The stand-in pkexec's record: one dict for each call, its words and its arguments."""
    calls = []
    try:
        with open(record, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return calls
    for line in text.split("\n"):
        if line.startswith("call "):
            calls.append(dict(word.split("=", 1) for word in line[5:].split() if "=" in word))
            calls[-1]["args"] = []
        elif line.startswith("arg ") and calls:
            calls[-1]["args"].append(unescaped(line[4:]))
    return calls


def check_asked(record, tasks, helper):
    """pkexec was asked once for each task, in order: through the helper, with the task as
    its first argument and the helper's own polkit action, when one is expected."""
    calls = pkexec_calls(record)
    if len(calls) != len(tasks):
        fail("pkexec was asked %d time(s), expected %d: %s" % (len(calls), len(tasks), calls))
        return
    for call, task in zip(calls, tasks):
        asked = call["args"][2:4]
        print("pkexec asked to run %s for %s (polkit action %s)" % (asked[0], task, call.get("action")), flush=True)
        if helper and (asked != [helper, task] or call.get("action") != "pl.tolvane.updater." + task):
            fail("for %s pkexec was asked to run %s under the action %s, expected %s %s under pl.tolvane.updater.%s"
                 % (task, asked, call.get("action"), helper, task, task))


def wait_heard(heard, since, count, seconds=5):
    """Waits until `count` announcements have come after the first `since`; returns them."""
    deadline = time.monotonic() + seconds
    while len(heard.heard) - since < count and time.monotonic() < deadline:
        pump_events()
        time.sleep(0.05)
    pump_events()
    return heard.heard[since:]


def service_environment(args, folder, first_mode):
    mode = os.path.join(folder, "pkexec-mode")
    with open(mode, "w") as f:
        f.write(first_mode + "\n")
    record = args.pkexec_record or os.path.join(folder, "pkexec-calls")
    if os.path.exists(record):
        os.remove(record)
    env = {
        "PATH": args.pkexec_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        "TOLVANE_PKEXEC_MODE_FILE": mode,
        "TOLVANE_PKEXEC_RECORD": record,
        "TOLVANE_ELEVATION_BROKER": "",
    }
    return env, mode, record


def driver_point(args, lang):
    """-pointdriver with a boot loader this user may not open: step 48 while the tool's
    start waits for consent; the driver then comes into place during the worker's watch,
    so it reports the install (step 17) and resumes at step 16, which finds the boot
    loader still there: the fatal step 32."""
    describe = lambda picture: PICTURES[picture][0 if lang == "en" else 1]
    world("plug dfu")
    world("deny dfu")
    with tempfile.TemporaryDirectory(prefix="tolvane-a11y-") as folder:
        env, _, record = service_environment(args, folder, "accept 3000")
        heard = Announcements()
        program = Program(args.program, folder, ["-pointdriver"], env)
        try:
            if not expect_step(program, 48):
                return
            app, window = find_window()
            if window is None:
                fail("no accessible window at the driver point")
                return
            focus_window()
            read_step(app, window, 48, lang)
            since = len(heard.heard)
            # The tool's start is accepted after the dialog's 3 s; the tool, run as this
            # user, refuses to work. The worker settles for 3 s and looks once more; then,
            # during its watch, the driver comes into place.
            if not program.wait_line("driver-installer: must be run as root", 20):
                fail("the driver tool was never started:\n" + program.output())
                return
            deadline = time.monotonic() + 8
            while time.monotonic() < deadline:
                pump_events()
                time.sleep(0.1)
            world("grant dfu")
            if not all(expect_step(program, step, 10) for step in (17, 16, 32)):
                return
            read_step(app, window, 32, lang, code="0x001F")
            # Step 17 lasts only until the worker's next report, within one turn of the
            # event loop: what a screen reader gets of it is its announcement.
            wanted = [describe("Image5"), describe("Image2"), describe("Image3")]
            got = wait_heard(heard, since, len(wanted))
            if len(got) != len(wanted) or any(g is not None and g != w for g, w in zip(got, wanted)):
                fail("steps 17, 16 and 32 were announced as %s, expected %s" % (got, wanted))
            elif got[0] is None:
                print("step 17 announced (this Qt sends the object, not the text, with the event)", flush=True)
            check_asked(record, ["install-device-rule"], args.expect_helper)
            press("space")
            status = program.wait_exit(10)
            if status != 0:
                fail("after \"Zakończ\" at step 32 the program did not end with 0 (%r)" % status)
        finally:
            program.kill()
            heard.close()
            world("grant dfu")
            world("unplug dfu")


def erase_point(args, lang):
    """-pointerase with a boot loader that asks for long pauses: step 64 with its bar,
    then the stalled pass starts the tool and the restart at the driver point, whose
    consent is refused: 0x0080."""
    world("clear-faults dfu")
    world("plug dfu")
    # Long enough that the pass is still waiting when the restart's code is read.
    world("fault dfu poll-timeout match=GETSTATUS count=12 value=2500")
    with tempfile.TemporaryDirectory(prefix="tolvane-a11y-") as folder:
        env, mode, record = service_environment(args, folder, "accept")
        program = Program(args.program, folder, ["-pointerase"], env)
        try:
            if not expect_step(program, 64, 15):
                return
            app, window = find_window()
            if window is None:
                fail("no accessible window at the erase point")
                return
            focus_window()
            read_step(app, window, 64, lang)
            deadline = time.monotonic() + 30
            while not pkexec_calls(record) and time.monotonic() < deadline:
                time.sleep(0.02)
            with open(mode, "w") as f:
                f.write("decline\n")
            if not program.wait_line("code 0x0080 shown", 20):
                fail("the refused restart did not show 0x0080:\n" + program.output())
                return
            if not expect_step(program, 240, 5):
                return
            read_step(app, window, 240, lang, code="0x0080")
            check_asked(record, ["install-device-rule", "continue-update"], args.expect_helper)
        finally:
            program.kill()
            world("clear-faults dfu")
            world("unplug dfu")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--language", choices=["pl", "en"], default="pl")
    parser.add_argument("--pkexec-dir", required=True, help="the folder of the stand-in pkexec")
    parser.add_argument("--pkexec-record", help="where the stand-in records its calls")
    parser.add_argument("--expect-helper", help="the helper pkexec must be asked to run")
    args = parser.parse_args()
    lang = args.language
    if os.geteuid() == 0:
        # The stand-in runs what it is asked to as this user: as root the driver tool
        # would write the machine's udev rules.
        print("window_a11y.py: run as an ordinary user (tolvane-sim --as-user)", flush=True)
        return 1

    for name in ("unplug hid", "unplug dfu", "clear-faults hid"):
        try:
            world(name)
        except RuntimeError:
            pass

    with tempfile.TemporaryDirectory(prefix="tolvane-a11y-") as folder:
        # The whole plain route, with one failure on the way: 0, 16, 80, 240, 160, 0,
        # 16, 80, 224.
        program = Program(args.program, folder)
        try:
            if not expect_step(program, 0):
                return 1
            app, window = find_window()
            if window is None:
                fail("no accessible window named %r on the accessibility bus" % WINDOW_TITLE)
                return 1
            focus_window()
            read_step(app, window, 0, lang)
            press("Return")
            if not expect_step(program, 16, 5):
                return 1
            read_step(app, window, 16, lang)

            # The status query is answered wrongly: the update fails with 0x0014.
            world("fault hid wrong-bytes match=status")
            world("plug hid")
            if not expect_step(program, 240, 20):
                return 1
            read_step(app, window, 240, lang, code="0x0014")
            press("space")
            if not expect_step(program, 160, 5):
                return 1
            read_step(app, window, 160, lang)
            world("unplug hid")
            world("clear-faults hid")
            press("Return")
            if not expect_step(program, 0, 5):
                return 1
            read_step(app, window, 0, lang)
            press("space")
            if not expect_step(program, 16, 5):
                return 1
            world("plug hid")
            if not expect_step(program, 80, 5):
                return 1
            read_step(app, window, 80, lang, seconds=1)
            if not expect_step(program, 224, 120):
                return 1
            read_step(app, window, 224, lang)
            press("Return")
            status = program.wait_exit(10)
            if status != 0:
                fail("after \"Zakończ\" the program did not end with 0 (%r):\n%s" % (status, program.output()))
            images = world("hid-images")
            if not images or not images[0].startswith("2 "):
                fail("the device did not receive both images: %s" % images)
            else:
                check_carried_line(program, images[0].split()[1:])
        finally:
            program.kill()

    with tempfile.TemporaryDirectory(prefix="tolvane-a11y-") as folder:
        # The boot loader where the device should be: the fatal step 32 and its code.
        world("unplug hid")
        program = Program(args.program, folder)
        try:
            if not expect_step(program, 0):
                return 1
            app, window = find_window()
            if window is None:
                fail("no accessible window on the second start")
                return 1
            focus_window()
            read_step(app, window, 0, lang)
            press("space")
            if not expect_step(program, 16, 5):
                return 1
            world("plug dfu")
            if not expect_step(program, 32, 5):
                return 1
            read_step(app, window, 32, lang, code="0x001F")
            press("space")
            status = program.wait_exit(10)
            if status != 0:
                fail("after \"Zakończ\" at step 32 the program did not end with 0 (%r)" % status)
        finally:
            program.kill()
            world("unplug dfu")

    driver_point(args, lang)
    erase_point(args, lang)

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("the window reads as it should on steps 0, 16, 17, 32, 48, 64, 80, 160, 224 and 240")
    return 0


if __name__ == "__main__":
    sys.exit(main())
