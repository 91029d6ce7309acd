#!/usr/bin/env python3
"""Idle CPU of quarnvale-desktop on the sandbox list against the same WebKit's empty animation loop.

Subjects, run alternately in one run:

  list   the real program against an already running stand-in server with two running
         sandboxes: it finds the server, shows the sandbox list (with its beach scene) and polls
         it; nobody touches the window;
  raf    the floor (bench/floor.cpp) with `--raf`: the same WebKit showing a tiny page whose only
         work is an empty requestAnimationFrame loop;
  tick   the floor with `--tick`: the same loop changing one pixel of a tiny canvas whenever
         1/12 s has gathered, as the scene's loop does. Not part of the goal: it shows what any
         visible motion at the scene's update rate costs this WebKit before a single scene pixel.

Each run waits for its page (list: the list's first request reaching the server; raf: the page's
message), lets it settle for --settle seconds, then reads the CPU time (user + system) of the
whole process tree (the program, its web and network processes) over --seconds of wall time.
The figure is CPU seconds per wall second, i.e. cores. The server is not part of the tree.

Needs an X display; without DISPLAY the script runs itself again under `xvfb-run -a` with
WEBKIT_DISABLE_COMPOSITING_MODE=1 (software rendering, as the other benchmarks). Python 3's
standard library only; it shares its helpers with startup_memory.py.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_memory import (LIST_REQUEST, LogWatch, StandinServer, bench_environment,  # noqa: E402
                            built_programs, cpu_ticks,
                            kill_tree, load_average, process_name, process_tree,
                            read_floor_mark, run_under_virtual_display, start_private_bus,
                            throwaway_env)

GOAL_CORES = 0.15
GOAL_RATIO = 2.0


def measure(kind: str, command: list[str], base_env: dict[str, str], args,
            server: StandinServer | None) -> tuple[float, dict[str, float], str]:
    """(cores of the whole tree, cores per process name, load average) of one run."""
    root = tempfile.mkdtemp(prefix=f"qv-idle-{kind}-")
    try:
        env = throwaway_env(base_env, root, server)
        watch = LogWatch(server.log, LIST_REQUEST) if server else None
        with open(os.path.join(root, "stderr.log"), "wb") as log:
            proc = subprocess.Popen(command, env=env, cwd=root, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL if watch else subprocess.PIPE,
                                    stderr=log, start_new_session=True)
            try:
                mark = watch.wait(args.timeout) if watch else read_floor_mark(proc, args.timeout)
                if mark is None:
                    raise RuntimeError(f"{kind}: its page did not come up within {args.timeout:.0f} s")
                time.sleep(args.settle)
                tree = process_tree(proc.pid)
                before = {pid: cpu_ticks([pid]) for pid in tree}
                started = time.monotonic()
                time.sleep(args.seconds)
                after = {pid: cpu_ticks([pid]) for pid in tree}
                wall = time.monotonic() - started
                load = load_average()
                hz = os.sysconf("SC_CLK_TCK")
                by_process: dict[str, float] = {}
                for pid in tree:
                    name = process_name(pid)
                    used = max(0, after[pid] - before[pid]) / hz / wall
                    by_process[name] = by_process.get(name, 0.0) + used
                return sum(by_process.values()), by_process, load
            finally:
                kill_tree(proc)
                if proc.stdout:
                    proc.stdout.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "build"), help="CMake build directory (default: %(default)s)")
    parser.add_argument("--runs", type=int, default=3, help="measured runs of each (default 3)")
    parser.add_argument("--seconds", type=float, default=20.0,
                        help="wall seconds measured per run (default 20)")
    parser.add_argument("--settle", type=float, default=4.0,
                        help="seconds between the page coming up and the measurement (default 4)")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("-v", "--verbose", action="store_true", help="print every run")
    args = parser.parse_args()

    if not run_under_virtual_display(__file__, ("-s", "-screen 0 1920x1080x24")):
        return 2

    built = built_programs(os.path.join(args.build_dir, "quarnvale-desktop"),
                           os.path.join(args.build_dir, "bench", "bench_floor"))
    if not built:
        return 2
    program, floor = built

    base_env = bench_environment()
    bus = start_private_bus(base_env)
    server_root = tempfile.mkdtemp(prefix="qv-idle-server-")
    server = None
    commands = {"list": [program], "raf": [floor, "--raf"], "tick": [floor, "--tick"]}
    results: dict[str, list[tuple[float, dict[str, float], str]]] = {k: [] for k in commands}
    try:
        server = StandinServer(server_root, sandboxes=2)
        for i in range(args.runs):
            for kind in (list(commands) if i % 2 == 0 else list(commands)[::-1]):
                result = measure(kind, commands[kind], base_env, args,
                                 server if kind == "list" else None)
                results[kind].append(result)
                if args.verbose:
                    parts = ", ".join(f"{n} {v:.3f}" for n, v in sorted(result[1].items()))
                    print(f"run {i + 1} {kind:5} {result[0]:.3f} cores ({parts})  load {result[2]}",
                          flush=True)
    finally:
        if server:
            server.stop()
        shutil.rmtree(server_root, ignore_errors=True)
        if bus:
            kill_tree(bus)

    loads = [r[2] for rs in results.values() for r in rs]
    print()
    print(f"{args.runs} runs each, alternating; CPU of the whole process tree over "
          f"{args.seconds:g} s, {args.settle:g} s after the page came up")
    print(f"{os.cpu_count()} cores; load average (1 min) at the readings: "
          f"{min(loads, key=float)}-{max(loads, key=float)}; WEBKIT_DISABLE_COMPOSITING_MODE="
          f"{base_env.get('WEBKIT_DISABLE_COMPOSITING_MODE', '')}")
    medians = {}
    for kind, rs in results.items():
        values = [r[0] for r in rs]
        medians[kind] = statistics.median(values)
        names = sorted({n for r in rs for n in r[1]})
        parts = ", ".join(f"{n} {statistics.median([r[1].get(n, 0.0) for r in rs]):.3f}"
                          for n in names)
        print(f"  {kind:5} median {medians[kind]:.3f} cores  ({min(values):.3f}-{max(values):.3f})"
              f"  by process: {parts}")
    ratio = medians["list"] / medians["raf"] if medians["raf"] else float("inf")
    print(f"list: {'meets' if medians['list'] <= GOAL_CORES else 'misses'} the goal of at most "
          f"{GOAL_CORES} of a core; list/raf {ratio:.2f} "
          f"({'meets' if ratio <= GOAL_RATIO else 'misses'} the goal of at most {GOAL_RATIO:g})")
    if medians["raf"]:
        print(f"tick/raf {medians['tick'] / medians['raf']:.2f}: a tiny canvas changing at the "
              f"scene's rate, before any scene pixel")
    return 0


if __name__ == "__main__":
    sys.exit(main())
