#!/usr/bin/env python3
"""Typing into an open terminal: how far the keys lag behind the typing, in the real program and
in a bare WebKitGTK window with the same xterm.js on the same server's terminal socket.

Subjects, run alternately (which goes first alternates too) against one stand-in server with one
running sandbox:

  real   the program itself (`typing_bench real`: its embedded web UI and real commands, in the
         program's own window) finds the server, opens the sandbox's terminal as a user does and
         gets the keys;
  bare   `typing_bench bare`: a bare GTK window with one web view showing a page of nothing but
         the same xterm.js (and its fit addon) from ui/node_modules, its socket opened straight to
         the same sandbox's terminal with a fresh token, each key written to the socket as the
         emulator gives it. The floor.

In each run the subject waits until its shell has printed its prompt and the emulator has the
keyboard, then `--keys` keys (letters, one byte each) are typed on the X display through the X
test extension, `--gap-ms` apart. The stand-in logs when it reads each "stdin" frame
(QUARNVALE_STANDIN_INPUT_LOG, CLOCK_MONOTONIC); a key's lag is that time less the time it was
typed. Per run: the last key's lag and the lag's median, 90th percentile and maximum over the
keys; then the medians over the runs, and real/bare.

Needs an X display with the X test extension; without DISPLAY the script runs itself again under
`xvfb-run -a`, with WEBKIT_DISABLE_COMPOSITING_MODE=1.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_memory import (REPO, StandinServer, bench_environment, kill_tree,  # noqa: E402
                            load_average, run_under_virtual_display, start_private_bus,
                            throwaway_env)

GOAL_RATIO = 1.5


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p * (len(ordered) - 1))))]


def run_subject(kind: str, bench: str, server: StandinServer, sandbox: str, input_log: str,
                base_env: dict[str, str], args) -> dict:
    command = [bench, "real" if kind == "before" else kind, "--input-log", input_log, "--keys", str(args.keys),
               "--gap-ms", str(args.gap_ms)]
    if kind == "bare":
        token = server.api("POST", f"/v1/sandboxes/{sandbox}/token")
        url = token["url"].rstrip("/")
        url = "ws:" + url[len("http:"):] if url.startswith("http:") else url
        command += ["--socket", url + "/_quarnvale/terminal", "--token", token["token"],
                    "--xterm", os.path.join(REPO, "ui", "node_modules", "@xterm")]
    root = tempfile.mkdtemp(prefix=f"qv-typing-{kind}-")
    try:
        env = throwaway_env(base_env, root, server)
        with open(os.path.join(root, "stderr.log"), "wb") as log:
            proc = subprocess.Popen(command, env=env, cwd=root, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=log, start_new_session=True)
            try:
                out, _ = proc.communicate(timeout=args.timeout)
            except subprocess.TimeoutExpired:
                out = b"failed: no answer within the time-out"
            finally:
                kill_tree(proc)
        lines = out.decode(errors="replace").splitlines()
        if "done" not in lines:
            with open(os.path.join(root, "stderr.log"), "rb") as f:
                tail = f.read()[-2000:].decode(errors="replace")
            raise RuntimeError(f"{kind}: {' '.join(lines[-1:]) or 'no output'}\n{tail}")
        typed, lags = [], []
        for line in lines:
            if line.startswith(("trace ", "cpu ")) and args.verbose:
                print(f"  {kind} {line}", flush=True)
            fields = line.split()
            if fields[:1] == ["key"]:
                typed.append(float(fields[2]))
                lags.append(float(fields[3]) - float(fields[2]))
        return {"kind": kind, "last": lags[-1], "median": statistics.median(lags),
                "p90": percentile(lags, 0.9), "max": max(lags),
                "typing_s": typed[-1] - typed[0], "load": load_average(), "lags": lags}
    finally:
        shutil.rmtree(root, ignore_errors=True)


def ms(seconds: float) -> str:
    return f"{seconds * 1000:.0f}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"),
                        help="CMake build directory (default: %(default)s)")
    parser.add_argument("--runs", type=int, default=5, help="runs of each subject (default 5)")
    parser.add_argument("--keys", type=int, default=200, help="keys typed per run (default 200)")
    parser.add_argument("--gap-ms", type=float, default=5.0,
                        help="milliseconds between two keys (default 5)")
    parser.add_argument("--only", choices=("real", "bare"), help="run one subject alone (with "
                        "--before, beside that one)")
    parser.add_argument("--before", metavar="PROGRAM",
                        help="another build of typing_bench (say, of the program before a "
                             "change): its real subject runs as a third subject, \"before\"")
    parser.add_argument("--timeout", type=float, default=180.0, help="seconds a run may take")
    parser.add_argument("--json", help="write every run to this file")
    parser.add_argument("-v", "--verbose", action="store_true", help="print every run")
    args = parser.parse_args()

    if not run_under_virtual_display(__file__, ("-s", "-screen 0 1920x1080x24")):
        return 2
    bench = os.path.join(os.path.abspath(args.build_dir), "bench", "typing_bench")
    if not os.access(bench, os.X_OK):
        print(f"{bench} is missing: build the target typing_bench first (see bench/README.md)",
              file=sys.stderr)
        return 2

    base_env = bench_environment()
    bus = start_private_bus(base_env)
    server_root = tempfile.mkdtemp(prefix="qv-typing-server-")
    input_log = os.path.join(server_root, "input.log")
    os.environ["QUARNVALE_STANDIN_INPUT_LOG"] = input_log
    server = None
    kinds = [args.only] if args.only else ["real", "bare"]
    if args.before:
        kinds.append("before")
    results: dict[str, list[dict]] = {k: [] for k in kinds}
    try:
        server = StandinServer(server_root, sandboxes=1)
        listed = server.api("GET", "/v1/sandboxes")
        rows = listed.get("sandboxes", listed) if isinstance(listed, dict) else listed
        sandbox = rows[0]["id"]
        print(f"{os.cpu_count()} cores; {args.keys} keys {args.gap_ms:g} ms apart; "
              f"load average {load_average()} at the start", flush=True)
        for i in range(args.runs):
            for kind in (kinds if i % 2 == 0 else kinds[::-1]):
                program = os.path.abspath(args.before) if kind == "before" else bench
                result = run_subject(kind, program, server, sandbox, input_log, base_env, args)
                results[kind].append(result)
                if args.verbose:
                    print(f"  run {i + 1} {kind:4}: last {ms(result['last'])} ms, median "
                          f"{ms(result['median'])}, p90 {ms(result['p90'])}, max "
                          f"{ms(result['max'])} (typed over {ms(result['typing_s'])} ms; load "
                          f"{result['load']})", flush=True)
    finally:
        if server:
            server.stop()
        if bus:
            kill_tree(bus)
        shutil.rmtree(server_root, ignore_errors=True)

    print(f"\nlag of the keys behind the typing, ms: median over {args.runs} runs (min-max)")
    print(f"{'subject':8} {'last key':>18} {'median key':>18} {'p90 key':>18} {'max key':>18}")
    medians: dict[str, float] = {}
    for kind, runs in results.items():
        cells = []
        for figure in ("last", "median", "p90", "max"):
            values = [r[figure] for r in runs]
            if figure == "last":
                medians[kind] = statistics.median(values)
            cells.append(f"{ms(statistics.median(values))} ({ms(min(values))}-{ms(max(values))})")
        print(f"{kind:8} " + " ".join(f"{c:>18}" for c in cells))
    loads = [r["load"] for runs in results.values() for r in runs]
    print(f"load average at the runs: {min(loads, key=float)}-{max(loads, key=float)}")
    if "bare" in medians:
        floor = max(medians["bare"], 0.001)
        for kind in ("real", "before"):
            if kind in medians:
                print(f"last key, {kind}/bare: {medians[kind] / floor:.2f} (goal at or under "
                      f"{GOAL_RATIO}; the bare figure counted as at least 1 ms)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
