#!/usr/bin/python3
"""The desktop program's cost on a laptop: memory, idle CPU and the first drawn pet.

Starts the real `nimbet` under a private Xvfb (1920x1080, no GPU), a private session bus and a
tray watcher, sends agent hook events so the pet shows "working" (one tool started, or ten tool
events: five tools run one after the other; rows DESKTOP and DESKTOP+10), opens the panel (on the
AI tools tab) and prints, per row and run:

  first_pet_ms   start to the first frame of the pet drawn on the screen (the pet's box,
                 read from the X server every 100 ms, shows a picture instead of one colour)
  pss_mb         proportional set size of nimbet and every process it started (the WebKit
                 web and network processes), from /proc/PID/smaps_rollup
  idle_cpu_pct   those processes' own CPU time (utime + stime from /proc) over 10 s (or
                 --idle-seconds) with nothing happening but the pet's animation, in % of one core

Each run measures two desktops, one after the other: without a compositing manager ("plain",
the window is shaped to what is drawn) and with `xcompmgr` (the window is transparent; GL is
drawn in software here, as on virtual machines and machines without a GPU driver).

The machine may be busy with other work: CPU is the processes' own time, not the load.
The program listens on 127.0.0.1:7337: run it where that port is free (a private network
namespace, say).

  bench/desktop_footprint.py                       # ./build/bin, 3 runs of each row
  bench/desktop_footprint.py --bin DIR --runs 3 --shots DIR --tag before
  bench/desktop_footprint.py --desktops xcompmgr   # one desktop only
  bench/desktop_footprint.py --tool-events 10      # only the rows after ten tool events
"""
import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WATCHER = os.path.join(ROOT, "tests", "fakes", "sni_watcher.py")
SCREEN_W, SCREEN_H = 1920, 1080
# Where the pet window is put (its saved position, clear of the panel), and the pet inside it.
PET_WINDOW = (1500, 760, 360, 280)
PET_BOX = (1500 + 132, 760 + 168, 96, 104)
PANEL = ((SCREEN_W - 960) // 2, (SCREEN_H - 600) // 2, 960, 600)
IDLE_SECONDS = 10.0
CLK_TCK = os.sysconf("SC_CLK_TCK")


# ---- the X server's pixels, read directly (no helper process per poll) ---------------------

class _Funcs(ctypes.Structure):
    _fields_ = [(n, ctypes.c_void_p) for n in ("create_image", "destroy_image", "get_pixel", "put_pixel",
                                               "sub_image", "add_pixel")]


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("f", _Funcs)]


class Screen:
    def __init__(self, display):
        self.x = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)
        self.root = self.x.XDefaultRootWindow(self.dpy)
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XGetSelectionOwner.restype = ctypes.c_ulong
        self.x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]

    def composited(self):
        """Whether a compositing manager owns the screen."""
        return self.x.XGetSelectionOwner(self.dpy, self.x.XInternAtom(self.dpy, b"_NET_WM_CM_S0", 0)) != 0

    def colours(self, box):
        """How many colours the box shows."""
        x, y, w, h = box
        img = self.x.XGetImage(self.dpy, self.root, x, y, w, h, 0xFFFFFFFF, 2)  # AllPlanes, ZPixmap
        if not img:
            return 0
        im = img.contents
        seen = set()
        step = im.bits_per_pixel // 8
        for row in range(im.height):
            line = ctypes.string_at(ctypes.addressof(im.data.contents) + row * im.bytes_per_line, im.width * step)
            for i in range(0, len(line), step):
                seen.add(line[i:i + 3])
        ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_XImage))(im.f.destroy_image)(img)
        return len(seen)

    def close(self):
        self.x.XCloseDisplay(self.dpy)


# ---- processes ------------------------------------------------------------------------------

def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return 0
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def private_kb(pid):
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


class Lines(threading.Thread):
    """Collects a pipe's lines; wait_for finds one containing a text."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe, self.lines, self.cv = pipe, [], threading.Condition()
        self.start()

    def run(self):
        for raw in self.pipe:
            with self.cv:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cv.notify_all()

    def wait_for(self, text, timeout):
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)


def agent_events(cwd, tool_events):
    """A session that starts, takes a prompt and sends `tool_events` tool hook events: a tool
    starts, ends, the next starts, and so on."""
    events = [{"hook_event_name": "SessionStart", "session_id": "B1", "cwd": cwd},
              {"hook_event_name": "UserPromptSubmit", "session_id": "B1", "cwd": cwd, "prompt": "build it"}]
    tools = (("Bash", {"command": "make test"}), ("Read", {"file_path": os.path.join(cwd, "README.md")}),
             ("Edit", {"file_path": os.path.join(cwd, "main.c"), "old_string": "a", "new_string": "b"}),
             ("Grep", {"pattern": "TODO"}))
    for i in range(tool_events):
        name, tool_input = tools[i // 2 % len(tools)]
        event = {"hook_event_name": "PreToolUse", "session_id": "B1", "cwd": cwd, "tool_name": name,
                 "tool_input": tool_input, "tool_use_id": f"t{i // 2 + 1}"}
        if i % 2:
            event.update(hook_event_name="PostToolUse", tool_response={"ok": True})
        events.append(event)
    return events


def hook_event(bin_dir, env, event):
    subprocess.run([os.path.join(bin_dir, "nimbet-hook"), "--source", "claude"], input=json.dumps(event).encode(),
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30, check=False)


def screenshot(display, box, path):
    x, y, w, h = box
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", path], env=env, check=False)


def intake_answers(limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", 7337), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


DESKTOPS = ("plain", "xcompmgr")


def one_run(args, desktop, tool_events, shots_tag=None):
    tmp = tempfile.mkdtemp(prefix="nimbet-footprint-")
    procs = []
    try:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24", "-nolisten",
                                 "tcp"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        display = ":" + xvfb.stdout.readline().decode().strip()
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"], stdout=subprocess.PIPE)
        procs.append(bus)
        address = bus.stdout.readline().decode().strip()
        home = os.path.join(tmp, "home")
        runtime = os.path.join(tmp, "run")
        for d in (home, runtime):
            os.makedirs(d, mode=0o700)
        app_dir = os.path.join(home, ".local", "share", "com.nimbet.desktop")
        os.makedirs(app_dir)
        with open(os.path.join(app_dir, "pet_position.json"), "w") as f:
            json.dump({"x": PET_WINDOW[0], "y": PET_WINDOW[1]}, f)
        env = {k: v for k, v in os.environ.items()
               if k not in ("NT_DEBUG_LOG", "NIMBET_SERVER", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "GTK_THEME",
                            "WEBKIT_DISABLE_COMPOSITING_MODE")}
        env.update(DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address, HOME=home,
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_RUNTIME_DIR=runtime, NT_LANG="en", NO_AT_BRIDGE="1", GTK_A11Y="none")
        env.update(kv.split("=", 1) for kv in args.env)
        watcher = subprocess.Popen(["/usr/bin/python3", WATCHER, "watch"], env=env, stdout=subprocess.PIPE)
        procs.append(watcher)
        watcher.stdout.readline()  # "watching"

        screen = Screen(display)
        if desktop == "xcompmgr":
            procs.append(subprocess.Popen(["xcompmgr"], env=env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
            end = time.monotonic() + 10
            while not screen.composited():
                if time.monotonic() > end:
                    raise RuntimeError("xcompmgr did not take the screen")
                time.sleep(0.05)
        if shots_tag:
            os.makedirs(args.shots, exist_ok=True)
        t0 = time.monotonic()
        nimbet = subprocess.Popen([os.path.join(args.bin, "nimbet")], env=env, cwd=tmp, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        procs.append(nimbet)
        out = Lines(nimbet.stdout)
        Lines(nimbet.stderr)
        first_pet = None
        while time.monotonic() - t0 < 30:
            if screen.colours(PET_BOX) >= 6:
                first_pet = time.monotonic() - t0
                if shots_tag:
                    screenshot(display, PET_WINDOW, os.path.join(args.shots, f"pet-first-{desktop}-{shots_tag}.png"))
                break
            time.sleep(0.1)
        screen.close()
        if not intake_answers(30):
            raise RuntimeError("nimbet did not start: nothing answers on 127.0.0.1:7337")

        # An agent at work, and the panel open on its first tab (the AI tools).
        if not args.no_agent:
            for event in agent_events(tmp, tool_events):
                hook_event(args.bin, env, event)
        if not args.no_panel:
            nimbet.stdin.write(b'{"id":1,"cmd":"open_panel","args":{}}\n')
            nimbet.stdin.flush()
            if out.wait_for('{"id":1,', 30) is None:
                raise RuntimeError("open_panel had no reply")
        time.sleep(args.settle)
        if shots_tag:
            screenshot(display, PET_WINDOW, os.path.join(args.shots, f"pet-{desktop}-{shots_tag}.png"))
            screenshot(display, PANEL, os.path.join(args.shots, f"panel-{desktop}-{shots_tag}.png"))
            time.sleep(2)

        pids = descendants(nimbet.pid)
        before = {p: cpu_ticks(p) for p in pids}
        time.sleep(args.idle_seconds)
        pids = descendants(nimbet.pid)
        per = {}
        for p in pids:
            cpu = (cpu_ticks(p) - before.get(p, 0)) / CLK_TCK / args.idle_seconds * 100
            per[p] = (name_of(p), cpu, pss_kb(p) / 1024, private_kb(p) / 1024)
        if args.hold:
            print(f"holding {args.hold:.0f} s: DISPLAY={display} nimbet pid {nimbet.pid}, "
                  + ", ".join(f"{name_of(p)} {p}" for p in pids), flush=True)
            time.sleep(args.hold)
        return {
            "first_pet_ms": None if first_pet is None else round(first_pet * 1000),
            "pss_mb": round(sum(v[2] for v in per.values()), 1),
            "idle_cpu_pct": round(sum(v[1] for v in per.values()), 2),
            "processes": sorted(((v[0], round(v[1], 2), round(v[2], 1), round(v[3], 1)) for v in per.values()),
                                key=lambda v: -v[2]),
        }
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"), help="folder of nimbet and nimbet-hook")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--idle-seconds", type=float, default=IDLE_SECONDS,
                    help="how long idle CPU is measured; longer evens out the clock ticks' coarseness")
    ap.add_argument("--settle", type=float, default=6.0, help="seconds after the panel opens before measuring")
    ap.add_argument("--shots", help="folder for screenshots of the pet window and the panel (first run)")
    ap.add_argument("--tag", default="run", help="screenshot name part: pet-DESKTOP-TAG.png, panel-DESKTOP-TAG.png")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE", help="extra environment for nimbet")
    ap.add_argument("--no-agent", action="store_true", help="no hook events: the idle pet without its bubble")
    ap.add_argument("--hold", type=float, default=0, help="seconds to keep the program running after measuring, "
                    "for a profiler")
    ap.add_argument("--no-panel", action="store_true", help="the panel stays closed: the pet alone")
    ap.add_argument("--desktops", default=",".join(DESKTOPS),
                    help="which desktops, comma-separated: plain (no compositor), xcompmgr")
    ap.add_argument("--tool-events", default="1,10", metavar="N,...",
                    help="one row per count of tool events the agent has run before the panel opens "
                    "(DESKTOP+N; DESKTOP alone for 1)")
    ap.add_argument("--verbose", action="store_true", help="print each process's share")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    desktops = [d for d in args.desktops.split(",") if d]
    unknown = [d for d in desktops if d not in DESKTOPS]
    if unknown or not desktops:
        sys.exit(f"desktop_footprint: unknown desktop {', '.join(unknown) or '(none)'}; known: {', '.join(DESKTOPS)}")
    tools = ["Xvfb", "dbus-daemon", "import"] + (["xcompmgr"] if "xcompmgr" in desktops else [])
    for tool in tools:
        if shutil.which(tool) is None:
            sys.exit(f"desktop_footprint: {tool} is missing (scripts/install-deps)")
    counts = sorted({int(n) for n in args.tool_events.split(",") if n})
    if not counts or counts[0] < 1:
        sys.exit("desktop_footprint: --tool-events takes counts of 1 or more")
    rows = [(d, n) for n in counts for d in desktops]
    label = {row: row[0] if row[1] == 1 else f"{row[0]}+{row[1]}" for row in rows}
    print(f"{'desktop':<12} {'run':>3}  {'first pet ms':>12}  {'PSS MB':>7}  {'idle CPU %':>10}")
    results = {row: [] for row in rows}
    # The rows take turns, so a change in the machine's load falls on each.
    for i in range(args.runs):
        for row in rows:
            desktop, tool_events = row
            shots = f"{args.tag}-{tool_events}" if tool_events != 1 else args.tag
            r = one_run(args, desktop, tool_events, shots if (args.shots and i == 0) else None)
            results[row].append(r)
            print(f"{label[row]:<12} {i + 1:>3}  {str(r['first_pet_ms']):>12}  {r['pss_mb']:>7}  "
                  f"{r['idle_cpu_pct']:>10}", flush=True)
            if args.verbose:
                for name, cpu, pss, private in r["processes"]:
                    print(f"             {name:<20} cpu {cpu:6.2f} %  pss {pss:7.1f} MB  private {private:7.1f} MB")
    if args.runs > 1:
        for row in rows:
            rs = results[row]
            def med(k):
                values = [r[k] for r in rs if r[k] is not None]
                return statistics.median(values) if values else None
            print(f"{label[row]:<12} {'med':>3}  {str(med('first_pet_ms')):>12}  {med('pss_mb'):>7}  "
                  f"{med('idle_cpu_pct'):>10}")

if __name__ == "__main__":
    main()
