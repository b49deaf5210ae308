"""How long other Python threads stand still while quelm computes.

    python bench/heartbeat.py                         # this interpreter
    python bench/heartbeat.py PYTHON [PYTHON ...]     # each interpreter in a subprocess
    python bench/heartbeat.py --rows 400000 ...       # a smaller table (default 2e6 rows)

A long grouped call runs on the main thread while a second thread beats: it sleeps 0.5 ms,
wakes and notes how long it was away. The longest gap during the call, as a share of the
call's length, tells whether the call held the interpreter: with a GIL, a call that holds it
stops every other thread for its whole length (share near 1); one that detaches in its
native phases leaves only its Python-side steps (share near 0). On a free-threaded build a
third measurement matters: `gc.collect()` started in another thread during the call has to
stop the world, and waits for every thread attached to the interpreter. Its time is counted
from when it was due (10 ms into the call) to its end.

The engine functions hold the interpreter for their whole length by definition; the
weighting layer (quelm.rake) detaches while it codes, rakes and writes. Both run on the
same table (three margins, 20,000 groups) with the same options (no caps, at most 1000
iterations, convergence threshold 0.01, given to both: quelm.rake's own default is 1e-10,
which takes about twice the iterations on these groups), taking turns, each after one
warm-up call. The table gives the call's length and, as shares of it, the longest heartbeat
gap and the time of gc.collect(): medians of REPEAT calls each, and the length and the
process's CPU time of the call with no other thread ("alone": a beating thread takes turns
on the CPUs with a call that lets it run, not with one that holds the interpreter; the CPU
time moves less than the length on a machine that others load too). The lines below it
hold the goals: quelm.rake(by=) alone no slower than rim_rake_grouped alone, and with the
GIL the longest gap under a tenth of the call.
"""

from __future__ import annotations

import argparse
import gc
import json
import statistics
import subprocess
import sys
import sysconfig
import threading
import time

REPEAT = 3
BEAT = 0.0005
# The engine functions' default; quelm.rake is given it too, so that both run as many
# iterations.
THRESHOLD = 0.01


def make_table(rows: int):
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(20240605)
    return pa.table({
        "a": rng.choice(5, rows, p=[0.4, 0.25, 0.15, 0.12, 0.08]),
        "b": rng.choice(4, rows, p=[0.1, 0.2, 0.3, 0.4]),
        "c": rng.integers(0, 10, rows),
        "g": rng.integers(0, 20_000, rows),
    })


TARGETS = {
    "a": {k: 0.2 for k in range(5)},
    "b": {k: 0.25 for k in range(4)},
    "c": {k: 0.1 for k in range(10)},
}


def calls(table):
    import quelm

    return {
        "rim_rake_grouped": lambda: quelm.rim_rake_grouped(table, ["a", "b", "c"], TARGETS, ["g"],
                                                           convergence_threshold=THRESHOLD),
        "quelm.rake(by=)": lambda: quelm.rake(table, TARGETS, by="g", convergence_threshold=THRESHOLD),
    }


def measure(call, watcher: str) -> tuple[float, float]:
    """The call's length and what the watcher thread saw: "beat", the longest gap of a
    heartbeat; "collect", how long gc.collect() took from when it was due (10 ms into the
    call) to its end. One watcher per call: a collection stops the world, the heartbeat
    included, so the two would see each other."""
    stop = threading.Event()
    started = threading.Event()
    window: list[float] = []
    seen: list[float] = []

    def beat() -> None:
        started.set()
        while not stop.is_set():
            before = time.perf_counter()
            time.sleep(BEAT)
            after = time.perf_counter()
            # A beat that ends after the call started counts: with the GIL, the beat that
            # was asleep when the call began wakes only when the call lets it.
            if window and after >= window[0]:
                seen.append(after - before - BEAT)

    def collect() -> None:
        started.set()
        while not window:
            time.sleep(BEAT)
        due = window[0] + 0.01
        time.sleep(max(0.0, due - time.perf_counter()))
        gc.collect()
        # A GIL held by the call delays the wake-up; a thread attached to a free-threaded
        # interpreter delays the stop of the world.
        seen.append(time.perf_counter() - due)

    thread = threading.Thread(target=beat if watcher == "beat" else collect)
    thread.start()
    started.wait()
    window.append(time.perf_counter())
    call()
    length = time.perf_counter() - window[0]
    stop.set()
    thread.join()
    return length, max(seen, default=length)


def run_here(rows: int) -> dict:
    table = make_table(rows)
    out = {}
    every = calls(table)
    for call in every.values():
        call()  # warm-up: first-use allocations and page faults
    # The calls take turns, so that a change in the machine's load falls on both alike.
    beats: dict[str, list[tuple[float, float]]] = {name: [] for name in every}
    collected: dict[str, list[tuple[float, float]]] = {name: [] for name in every}
    alone: dict[str, list[float]] = {name: [] for name in every}
    alone_cpu: dict[str, list[float]] = {name: [] for name in every}
    for _ in range(REPEAT):
        for name, call in every.items():
            beats[name].append(measure(call, "beat"))
            collected[name].append(measure(call, "collect"))
            # With no other thread: a beating thread takes turns on the CPUs with a call that
            # lets it run, and none with one that holds the interpreter.
            start, start_cpu = time.perf_counter(), time.process_time()
            call()
            alone[name].append(time.perf_counter() - start)
            alone_cpu[name].append(time.process_time() - start_cpu)
    for name in every:
        beats_, collections = beats[name], collected[name]
        out[name] = {
            "call": statistics.median(length for length, _ in beats_ + collections),
            "alone": statistics.median(alone[name]),
            "alone_cpu": statistics.median(alone_cpu[name]),
            "gap": statistics.median(seen / length for length, seen in beats_),
            "collect": statistics.median(seen / length for length, seen in collections),
        }
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    build = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "GIL"
    return {"python": f"{sys.version.split()[0]} {build}{'' if gil == (build == 'GIL') else ' (GIL on)'}",
            "rows": rows, "calls": out}


def print_table(results: list[dict]) -> None:
    """Shares of the call's length: the heartbeat's longest gap, gc.collect()'s time."""
    print(f"{'interpreter':<24}{'call':<18}{'length':>9}{'longest gap':>13}{'gc.collect':>12}{'alone':>9}"
          f"{'alone CPU':>11}")
    for result in results:
        for name, r in result["calls"].items():
            print(f"{result['python']:<24}{name:<18}{r['call'] * 1e3:>7.0f}ms{r['gap']:>13.2f}{r['collect']:>12.2f}"
                  f"{r['alone'] * 1e3:>7.0f}ms{r['alone_cpu'] * 1e3:>9.0f}ms")
    # The goals: quelm.rake(by=) no slower than the engine function on the same table and
    # options, and (with the GIL) no other thread kept waiting for a tenth of the call.
    for result in results:
        engine, layer = result["calls"]["rim_rake_grouped"], result["calls"]["quelm.rake(by=)"]
        ratio = layer["alone"] / engine["alone"]
        line = (f"{result['python']}: quelm.rake(by=) / rim_rake_grouped {ratio:.2f} "
                f"({'met' if ratio <= 1.0 else 'not met'}: at most 1; CPU time "
                f"{layer['alone_cpu'] / engine['alone_cpu']:.2f})")
        if "GIL" in result["python"] and "free-threaded" not in result["python"]:
            line += (f"; longest heartbeat gap {layer['gap']:.3f} of the call "
                     f"({'met' if layer['gap'] < 0.1 else 'not met'}: under 0.1)")
        print(line)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("pythons", nargs="*", help="interpreters with quelm installed (default: this one)")
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)  # one subprocess's answer
    args = parser.parse_args()
    if args.json or not args.pythons:
        result = run_here(args.rows)
        if args.json:
            print(json.dumps(result))
        else:
            print_table([result])
        return
    results = []
    for python in args.pythons:
        answer = subprocess.run([python, __file__, "--json", "--rows", str(args.rows)],
                                check=True, capture_output=True, text=True).stdout
        results.append(json.loads(answer))
    print_table(results)


if __name__ == "__main__":
    main()
