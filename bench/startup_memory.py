#!/usr/bin/env python3
"""Start-up time and memory of quarnvale-desktop against a bare GTK + WebKitGTK window.

Runs the real program and the floor (bench/floor.cpp) alternately, N runs each, and measures for
each run:

  start-up  time from exec to the page's first message reaching the native side;
  memory    the proportional set size (Pss, /proc/<pid>/smaps_rollup) summed over the process and
            all its descendants (the web and network processes), read a few seconds after the page
            has settled.

The real program is observed from the outside: its page calls host_info and then host_start as
soon as it loads, and host_start begins by creating $XDG_DATA_HOME/dev.quarnvale.desktop. Each run
gets a throw-away HOME and XDG_DATA_HOME, and the moment that directory appears is taken as the
real program's start-up mark. With an empty HOME there is no server to start, so host_start fails
quickly and the page shows its failure banner; that page is the one whose memory is read.

The floor prints "first-message <CLOCK_MONOTONIC seconds>" when its page's message arrives; the
script's time.monotonic() reads the same clock.

Needs an X display. Without DISPLAY the script runs itself again under `xvfb-run -a`. Without a
session bus it starts a private dbus-daemon for the runs (GLib otherwise spends seconds trying to
autolaunch one, which swamps what is measured). Python 3 standard library only.
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import json
import os
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
APP_DIR_NAME = "dev.quarnvale.desktop"

IN_CREATE = 0x00000100
IN_MOVED_TO = 0x00000080
IN_ONLYDIR = 0x01000000
IN_CLOEXEC = 0o2000000
IN_NONBLOCK = 0o4000


# ---- processes -----------------------------------------------------------------------------

def read_ppids() -> dict[int, int]:
    """pid -> parent pid for every process visible now."""
    ppids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces or parentheses: the fields start after the last ')'.
        fields = stat[stat.rfind(b")") + 2:].split()
        ppids[int(entry)] = int(fields[1])
    return ppids


def process_tree(root: int) -> list[int]:
    """The root and all its descendants, root first."""
    children: dict[int, list[int]] = {}
    for pid, ppid in read_ppids().items():
        children.setdefault(ppid, []).append(pid)
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def process_name(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory_kib(pid: int) -> tuple[int, int]:
    """(Pss, private dirty) of one process. Pss divides each page among all processes mapping it,
    so it moves with whatever else on the machine maps the same libraries (another WebKit program
    halves the share of every library page); the private dirty pages, those the process wrote
    itself (heap, JavaScript, caches), do not."""
    pss = dirty = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Private_Dirty:"):
                    dirty = int(line.split()[1])
    except OSError:
        pass
    return pss, dirty


def count_outside_webkit(tree: list[int]) -> int:
    inside = set(tree)
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in inside:
            continue
        try:
            with open(f"/proc/{entry}/maps", "rb") as f:
                if b"libwebkit2gtk-4.1.so" in f.read():
                    count += 1
        except OSError:
            continue
    return count


def cpu_ticks(pids: list[int]) -> int:
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(b")") + 2:].split()
        total += int(fields[11]) + int(fields[12])  # utime + stime
    return total


def kill_tree(proc: subprocess.Popen) -> None:
    """SIGKILL the process, its descendants and its process group; reap the process."""
    pids = process_tree(proc.pid) if proc.poll() is None else []
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()
    # The orphans are reaped by init; wait until they are gone so runs do not overlap.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{p}/stat") and
                                              _state(p) != "Z" for p in pids[1:]):
        time.sleep(0.01)


def _state(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
        return stat[stat.rfind(b")") + 2:].split()[0].decode()
    except OSError:
        return "gone"


# ---- waiting for the start-up mark ---------------------------------------------------------

class DirWatch:
    """Tells when a directory named `name` appears in `parent`: inotify, else 1 ms polling."""

    def __init__(self, parent: str, name: str):
        self.parent, self.name, self.fd = parent, name, -1
        libc_name = ctypes.util.find_library("c")
        try:
            libc = ctypes.CDLL(libc_name, use_errno=True)
            fd = libc.inotify_init1(IN_CLOEXEC | IN_NONBLOCK)
            if fd >= 0 and libc.inotify_add_watch(fd, parent.encode(),
                                                  IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) >= 0:
                self.fd = fd
            elif fd >= 0:
                os.close(fd)
        except (OSError, AttributeError):
            self.fd = -1

    def wait(self, timeout: float) -> float | None:
        """The monotonic time the directory was seen, or None after `timeout` seconds."""
        path = os.path.join(self.parent, self.name)
        deadline = time.monotonic() + timeout
        while True:
            if self.fd < 0:
                if os.path.isdir(path):
                    return time.monotonic()
                if time.monotonic() >= deadline:
                    return None
                time.sleep(0.001)
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], min(left, 0.05))
            if not ready:
                if os.path.isdir(path):  # created before the watch was set
                    return time.monotonic()
                continue
            seen = time.monotonic()
            data = os.read(self.fd, 65536)
            offset = 0
            while offset + 16 <= len(data):
                _, _, _, length = struct.unpack_from("iIII", data, offset)
                raw = data[offset + 16: offset + 16 + length]
                offset += 16 + length
                if raw.split(b"\0", 1)[0].decode(errors="replace") == self.name:
                    return seen

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def read_floor_mark(proc: subprocess.Popen, timeout: float) -> float | None:
    deadline = time.monotonic() + timeout
    buffer = b""
    fd = proc.stdout.fileno()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            return None
        buffer += chunk
        for line in buffer.split(b"\n")[:-1]:
            parts = line.split()
            if len(parts) == 2 and parts[0] == b"first-message":
                return float(parts[1])


def wait_until_idle(root: int, quiet: float, limit: float) -> float:
    """Wait until the tree has used no CPU for `quiet` seconds (at most `limit`); the time taken."""
    start = time.monotonic()
    last = cpu_ticks(process_tree(root))
    last_change = start
    while True:
        time.sleep(0.05)
        now = time.monotonic()
        ticks = cpu_ticks(process_tree(root))
        if ticks != last:
            last, last_change = ticks, now
        if now - last_change >= quiet or now - start >= limit:
            return now - start


class LogWatch:
    """Tells when a line holding all of `needles` is appended to a log file (1 ms polling)."""

    def __init__(self, path: str, needles: list[bytes]):
        self.path, self.needles = path, needles
        self.offset = os.path.getsize(path) if os.path.exists(path) else 0

    def wait(self, timeout: float) -> float | None:
        deadline = time.monotonic() + timeout
        pending = b""
        while time.monotonic() < deadline:
            try:
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    data = f.read()
            except OSError:
                data = b""
            seen = time.monotonic()
            if data:
                self.offset += len(data)
                pending += data
                lines = pending.split(b"\n")
                pending = lines.pop()
                if any(all(n in line for n in self.needles) for line in lines):
                    return seen
            time.sleep(0.001)
        return None


LIST_REQUEST = [b'"method": "GET"', b'"path": "/v1/sandboxes"']


class StandinServer:
    """The stand-in quarnvale server, already running in its own HOME with `sandboxes` running
    sandboxes, as a user has it when the program starts: the program is started with the same
    HOME, finds the server answering and goes straight to the sandbox list. The server is not a
    child of the program, so it is not part of the measured tree."""

    def __init__(self, root: str, sandboxes: int):
        self.home = os.path.join(root, "home")
        self.config_home = os.path.join(self.home, ".config")
        self.log = os.path.join(root, "requests.jsonl")
        program = os.path.join(self.home, ".local", "bin", "quarnvale")
        os.makedirs(os.path.dirname(program))
        shutil.copy(os.path.join(REPO, "tools", "standin", "quarnvale"), program)
        os.chmod(program, 0o755)
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=self.config_home,
                   QUARNVALE_STANDIN_LOG=self.log, QUARNVALE_STANDIN_BOOT_DELAY="0",
                   QUARNVALE_STANDIN_STATE=os.path.join(root, "state"))
        env.pop("QUARNVALE_CONFIG", None)
        self.proc = subprocess.Popen([program, "up"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        config = os.path.join(self.config_home, "quarnvale", "client.json")
        deadline = time.monotonic() + 30
        while not os.path.exists(config):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the stand-in server did not start")
            time.sleep(0.05)
        time.sleep(0.1)  # written whole, but give the writer its moment
        with open(config) as f:
            saved = json.load(f)
        self.url, self.key = saved["url"], saved["key"]
        for i in range(sandboxes):
            self.api("POST", "/v1/sandboxes", {"name": f"box-bench{i + 1}"})
        deadline = time.monotonic() + 30
        while True:
            listed = self.api("GET", "/v1/sandboxes")
            rows = listed.get("sandboxes", listed) if isinstance(listed, dict) else listed
            if sum(1 for r in rows if r.get("state") == "running") >= sandboxes:
                break
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the stand-in's sandboxes did not reach running")
            time.sleep(0.1)

    def api(self, method: str, path: str, body=None):
        import urllib.request
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method, headers={
            "authorization": f"Bearer {self.key}", "content-type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read() or b"null")

    def stop(self) -> None:
        kill_tree(self.proc)


# ---- one run -------------------------------------------------------------------------------

@dataclass
class Run:
    startup_ms: float
    pss_kib: int
    dirty_kib: int
    settle_s: float
    # Processes outside the tree that mapped the WebKit library while memory was read: each one
    # lowers the tree's Pss by taking a share of the library's pages.
    outside_webkit: int
    by_process: dict[str, int] = field(default_factory=dict)
    dirty_by_process: dict[str, int] = field(default_factory=dict)


def built_programs(program: str, floor: str) -> tuple[str, str] | None:
    """The real program and the floor as absolute paths, or None, after saying which one is not
    built."""
    paths = (os.path.abspath(program), os.path.abspath(floor))
    for path in paths:
        if not os.access(path, os.X_OK):
            print(f"{path} is missing: build it first (see bench/README.md)", file=sys.stderr)
            return None
    return paths


def bench_environment() -> dict[str, str]:
    """Our environment with what every subject runs under: software rendering, and no
    accessibility bridge (GTK's bridge is one more bus client to start)."""
    env = dict(os.environ)
    env.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
    env.setdefault("NO_AT_BRIDGE", "1")
    return env


def throwaway_env(base: dict[str, str], root: str,
                  server: StandinServer | None = None) -> dict[str, str]:
    """A fresh HOME under `root`; with a server, the server's HOME and configuration (where the
    program finds it) and fresh data, cache and state folders under `root`."""
    home = server.home if server else os.path.join(root, "home")
    env = dict(base)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "XDG_CONFIG_HOME": server.config_home if server else os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(root, "cache"),
        "XDG_STATE_HOME": os.path.join(root, "state"),
    })
    env.pop("QUARNVALE_CONFIG", None)
    os.makedirs(home, exist_ok=True)
    os.makedirs(env["XDG_DATA_HOME"])
    return env


def run_once(kind: str, command: list[str], base_env: dict[str, str], args,
             server: StandinServer | None = None) -> Run:
    """One run. `server` given: the program against that running server, marked by the list's
    first request reaching it, memory read `args.list_wait` seconds after that."""
    root = tempfile.mkdtemp(prefix=f"qv-bench-{kind}-")
    try:
        env = throwaway_env(base_env, root, server)
        log = open(os.path.join(root, "stderr.log"), "wb")
        if server:
            watch = LogWatch(server.log, LIST_REQUEST)
        elif kind == "real":
            watch = DirWatch(env["XDG_DATA_HOME"], APP_DIR_NAME)
        else:
            watch = None
        started = time.monotonic()
        proc = subprocess.Popen(command, env=env, cwd=root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL if watch else subprocess.PIPE,
                                stderr=log, start_new_session=True)
        try:
            if watch:
                mark = watch.wait(args.timeout)
                if isinstance(watch, DirWatch):
                    watch.close()
            else:
                mark = read_floor_mark(proc, args.timeout)
            if mark is None:
                log.flush()
                with open(os.path.join(root, "stderr.log"), "rb") as f:
                    tail = f.read()[-2000:].decode(errors="replace")
                state = "exited" if proc.poll() is not None else "still running"
                raise RuntimeError(f"{kind}: no start-up mark within {args.timeout:.0f} s "
                                   f"({state}); its stderr ends with:\n{tail}")
            if server:
                settle = 0.0
                time.sleep(max(0.0, mark + args.list_wait - time.monotonic()))
            else:
                settle = wait_until_idle(proc.pid, args.quiet, args.settle_limit)
                time.sleep(args.wait)
            by_process: dict[str, int] = {}
            dirty_by_process: dict[str, int] = {}
            total = total_dirty = 0
            tree = process_tree(proc.pid)
            outside = count_outside_webkit(tree)
            for pid in tree:
                kib, dirty = memory_kib(pid)
                total += kib
                total_dirty += dirty
                name = process_name(pid)
                by_process[name] = by_process.get(name, 0) + kib
                dirty_by_process[name] = dirty_by_process.get(name, 0) + dirty
            return Run((mark - started) * 1000.0, total, total_dirty, settle, outside, by_process,
                       dirty_by_process)
        finally:
            kill_tree(proc)
            log.close()
            if proc.stdout:
                proc.stdout.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ---- the whole benchmark -------------------------------------------------------------------

def start_private_bus(env: dict[str, str]) -> subprocess.Popen | None:
    if env.get("DBUS_SESSION_BUS_ADDRESS") or not shutil.which("dbus-daemon"):
        return None
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL, start_new_session=True)
    address = bus.stdout.readline().decode().strip()
    if not address:
        kill_tree(bus)
        return None
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    return bus


def load_average() -> str:
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def spread(values: list[float]) -> tuple[float, float, float]:
    return statistics.median(values), min(values), max(values)


def run_under_virtual_display(script: str, server_args: tuple[str, ...] = ()) -> bool:
    """Without a display, runs `script` again with this command line under xvfb-run (it does not
    return then). False when there is neither a display nor xvfb-run."""
    if os.environ.get("DISPLAY") or os.environ.get("QV_BENCH_UNDER_XVFB"):
        return True
    if not shutil.which("xvfb-run"):
        print("no DISPLAY and no xvfb-run", file=sys.stderr)
        return False
    env = dict(os.environ, QV_BENCH_UNDER_XVFB="1")
    env.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
    os.execvpe("xvfb-run", ["xvfb-run", "-a", *server_args, sys.executable,
                            os.path.abspath(script), *sys.argv[1:]], env)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"),
                        help="CMake build directory holding both programs (default: %(default)s)")
    parser.add_argument("--program", help="the real program (default: BUILD/quarnvale-desktop)")
    parser.add_argument("--floor", help="the floor (default: BUILD/bench/bench_floor)")
    parser.add_argument("--runs", type=int, default=7, help="measured runs of each (default 7)")
    parser.add_argument("--warmup", type=int, default=1,
                        help="unmeasured runs of each first, to warm the page cache (default 1)")
    parser.add_argument("--wait", type=float, default=4.0,
                        help="seconds between the page settling and the memory reading (default 4)")
    parser.add_argument("--quiet", type=float, default=0.3,
                        help="the page has settled once the tree used no CPU for this long")
    # The real start screen keeps an animated scene running, so its tree never goes fully quiet;
    # its page has long finished its start-up work by this limit.
    parser.add_argument("--settle-limit", type=float, default=2.0,
                        help="count the page as settled at the latest this many seconds after "
                             "the mark (default 2)")
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="give up on a run whose mark has not come after this many seconds")
    parser.add_argument("--ui-floor", metavar="DIR",
                        help="also run the floor serving the built web UI from DIR (e.g. ui/dist) "
                             "behind a stand-in bridge: the real page without the real program")
    parser.add_argument("--no-list", action="store_true",
                        help="leave out the subject 'list': the real program against an already "
                             "running stand-in server with two running sandboxes")
    parser.add_argument("--list-wait", type=float, default=5.0,
                        help="list: seconds between the list's first request reaching the server "
                             "and the memory reading (default 5)")
    parser.add_argument("--json", help="also write the runs and the summary to this file")
    parser.add_argument("-v", "--verbose", action="store_true", help="print every run")
    args = parser.parse_args()

    if not run_under_virtual_display(__file__):
        return 2

    built = built_programs(args.program or os.path.join(args.build_dir, "quarnvale-desktop"),
                           args.floor or os.path.join(args.build_dir, "bench", "bench_floor"))
    if not built:
        return 2
    program, floor = built

    base_env = bench_environment()
    bus = start_private_bus(base_env)

    commands = {"real": [program], "floor": [floor]}
    if not args.no_list:
        commands["list"] = [program]
    if args.ui_floor:
        commands["floor+ui"] = [floor, "--page-dir", os.path.abspath(args.ui_floor)]
    kinds = list(commands)
    runs: dict[str, list[Run]] = {kind: [] for kind in kinds}
    loads: list[str] = []
    server_root = tempfile.mkdtemp(prefix="qv-bench-server-") if not args.no_list else None
    server = None
    try:
        if server_root:
            server = StandinServer(server_root, sandboxes=2)
        for i in range(args.warmup + args.runs):
            # Alternate which goes first, so a drift in machine load falls on all alike.
            order = kinds[i % len(kinds):] + kinds[:i % len(kinds)]
            if i % 2:
                order.reverse()
            for kind in order:
                run = run_once(kind, commands[kind], base_env, args,
                               server if kind == "list" else None)
                loads.append(load_average())
                measured = i >= args.warmup
                if measured:
                    runs[kind].append(run)
                if args.verbose:
                    tag = f"run {i - args.warmup + 1}" if measured else "warm-up"
                    parts = ", ".join(f"{k} {v / 1024:.1f}" for k, v in sorted(run.by_process.items()))
                    print(f"{tag:8} {kind:8}  start-up {run.startup_ms:7.1f} ms  "
                          f"PSS {run.pss_kib / 1024:6.1f} MiB ({parts})  dirty "
                          f"{run.dirty_kib / 1024:6.1f} MiB  settled after "
                          f"{run.settle_s:.1f} s  other WebKit processes {run.outside_webkit}",
                          flush=True)
    finally:
        if server:
            server.stop()
        if server_root:
            shutil.rmtree(server_root, ignore_errors=True)
        if bus:
            kill_tree(bus)

    print()
    print(f"{args.runs} runs each, alternating; memory read {args.wait:g} s after the page settled")
    print(f"{os.cpu_count()} cores; load average (1 min) at the readings: "
          f"{min(loads, key=float)}-{max(loads, key=float)}; at the end: {load_average()}")
    print(f"  real : {program}")
    print(f"  floor: {floor}")
    if not args.no_list:
        print(f"  list : the real program against an already running stand-in server with two "
              f"running sandboxes; start-up is exec to the list's first request reaching the "
              f"server, memory read {args.list_wait:g} s after it")
    if args.ui_floor:
        print(f"  floor+ui: the floor serving {os.path.abspath(args.ui_floor)} (not part of the goal)")
    print()
    print(f"{'':24}{'median':>10}   spread (min-max)")
    summary = {}
    alone = {kind: [r for r in runs[kind] if r.outside_webkit == 0] for kind in kinds}
    metrics = [("start-up", "ms", lambda r: r.startup_ms, 1.0, runs),
               ("PSS", "MiB", lambda r: r.pss_kib, 1 / 1024, runs)]
    if all(alone.values()):
        metrics.append(("PSS alone", "MiB", lambda r: r.pss_kib, 1 / 1024, alone))
    metrics.append(("dirty", "MiB", lambda r: r.dirty_kib, 1 / 1024, runs))
    for metric, unit, get, scale, chosen in metrics:
        summary[metric] = {}
        for kind in kinds:
            med, lo, hi = spread([get(r) for r in chosen[kind]])
            summary[metric][kind] = {"median": med * scale, "min": lo * scale, "max": hi * scale}
            print(f"{metric:9} {kind:9}{'':5}{med * scale:10.1f} {unit:3}  "
                  f"{lo * scale:.1f}-{hi * scale:.1f} {unit}")
    print()
    for title, get in (("PSS", lambda r: r.by_process), ("private dirty", lambda r: r.dirty_by_process)):
        print(f"median {title} by process (MiB):")
        for kind in kinds:
            names = sorted({n for r in runs[kind] for n in get(r)})
            parts = ", ".join(
                f"{n} {statistics.median([get(r).get(n, 0) for r in runs[kind]]) / 1024:.1f}"
                for n in names)
            print(f"  {kind:8}  {parts}")
    print()
    ratios = {}
    for subject in [k for k in ("real", "list") if k in kinds]:
        for metric in summary:
            ratios[f"{subject}/{metric}"] = (summary[metric][subject]["median"] /
                                             summary[metric]["floor"]["median"])
        for metric in ("start-up", "PSS", "PSS alone"):
            if metric not in summary:
                continue
            ratio = ratios[f"{subject}/{metric}"]
            verdict = "meets" if ratio <= 1.3 else "misses"
            print(f"ratio {subject}/floor {metric:9} {ratio:5.2f}   "
                  f"({verdict} the goal of at most 1.3)")
        print(f"ratio {subject}/floor {'dirty':9} {ratios[f'{subject}/dirty']:5.2f}   "
              f"(private dirty; for reference)")
    print()
    print("'PSS alone' takes only the runs where no process outside the measured tree mapped the")
    print("WebKit library while memory was read (" + ", ".join(
        f"{kind} {len(alone[kind])}" for kind in kinds) + " runs); other WebKit programs on the")
    print("machine take a share of its pages and lower the Pss of whichever subject runs then.")
    print()
    print("The real program's start-up mark is host_start creating its data directory: that is the")
    print("page's second command, a few milliseconds after the first (host_info) reached the bridge.")
    print("The floor's mark is its one script message arriving"
          + ("; floor+ui's is the page's first call (host_info)." if args.ui_floor else "."))

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"runs": {k: [r.__dict__ for r in v] for k, v in runs.items()},
                       "summary": summary, "ratios": ratios, "cores": os.cpu_count(),
                       "load": loads}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
