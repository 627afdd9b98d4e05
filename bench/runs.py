"""Repeated runs for the throughput scripts beside it: the stack's figures and the engine's
reference alternate within one invocation (which goes first swaps every run, so a machine
that grows busier or quieter during the invocation weighs on both alike), and every figure is
printed as the median of the runs with their minimum and maximum. Ratios are taken within each
run first (stack and engine of the same run), then summarised the same way."""

import os
import statistics
import time


def in_turn(items, slices, first=0):
    """The items `slices` times over, in turn: A B C, C B A, A B C ... (the first order
    reversed when `first` is odd, for the odd runs of a bench), so that what is compared meets
    the same minutes of the machine: the host slows busy processors for milliseconds at times."""
    order = list(items)[::-1] if first % 2 else list(items)
    for k in range(slices):
        yield from (order if k % 2 == 0 else order[::-1])


def in_turn_quiet(items, slices, measure, above=None, cpus=None):
    """([(item, measure(item)), ...] for the items `slices` times over in turn, as in_turn,
    taken a round (one slice of each item) at a time; the number of rounds taken again; the
    host's share of `cpus` during the rounds kept, in percent). A round during which the host
    took more than `above` percent of the processors `cpus` is dropped and taken again, both
    items alike, at most `slices` times in all, so that a figure waits out a busy minute of the
    host but always ends. `above` None keeps every round."""
    order, kept, again, k = list(items), [], 0, 0
    kept_total = kept_steal = 0
    while k < slices:
        before = _cpu_ticks(cpus)
        got = [(item, measure(item)) for item in in_turn(order, 1, k)]  # round k of in_turn
        total, steal = (a - b for a, b in zip(_cpu_ticks(cpus), before))
        if above is not None and 100.0 * steal / max(1, total) > above and again < slices:
            again += 1
            continue
        kept += got
        kept_total += total
        kept_steal += steal
        k += 1
    return kept, again, 100.0 * kept_steal / max(1, kept_total)


def slice_seconds(prog, seconds, slices):
    """The length of each of `slices` iperf3 runs (whole seconds) that make up `seconds`; exits
    with a message when they do not divide."""
    if slices < 1 or seconds < slices or seconds % slices:
        raise SystemExit(f"{prog}: --seconds must be a whole multiple of --slices (both at least 1)")
    return seconds // slices


def alternate(runs, stack, engine):
    """Calls stack() and engine() `runs` times each, alternating which goes first; returns
    the list of (stack result, engine result) per run."""
    out = []
    for i in range(runs):
        if i % 2 == 0:
            s = stack()
            e = engine()
        else:
            e = engine()
            s = stack()
        out.append((s, e))
    return out


def report(runs):
    """runs: one list of (name, value or None, unit, digits) per run. Prints one line per
    name, in the order of its first appearance: "name=median unit", followed by the minimum,
    maximum and number of runs counted when there was more than one run. A figure that failed
    in every run prints "name=failed"."""
    order, units, values = [], {}, {}
    for figures in runs:
        for name, value, unit, digits in figures:
            if name not in units:
                order.append(name)
                units[name] = (unit, digits)
                values[name] = []
            if value is not None:
                values[name].append(value)
    for name in order:
        unit, digits = units[name]
        vals = values[name]
        if not vals:
            print(f"{name}=failed")
            continue
        line = f"{name}={statistics.median(vals):.{digits}f} {unit}"
        if len(runs) > 1:
            line += f" min={min(vals):.{digits}f} max={max(vals):.{digits}f} runs={len(vals)}"
        print(line)


def load():
    """The machine's load average over the last minute."""
    return os.getloadavg()[0]


def _cpu_ticks(cpus=None):
    """(all, stolen) processor time so far, from /proc/stat: of the machine, or of the
    processors `cpus` only."""
    names = {f"cpu{c}" for c in cpus} if cpus is not None else {"cpu"}
    total = steal = 0
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] in names:
                ticks = [int(t) for t in fields[1:9]]
                total += sum(ticks)
                steal += ticks[7]
    return total, steal


_START = _cpu_ticks()


def stolen():
    """The share of the machine's processor time its host took (steal) since the bench
    started, in percent. On a virtual machine whose host is busy it grows with the bench's own
    load, and figures taken while it is above a few percent do not repeat."""
    total, steal = _cpu_ticks()
    return 100.0 * (steal - _START[1]) / max(1, total - _START[0])


def wake_round_trip(trips=3000):
    """Microseconds for one byte to go to a process on another processor and back, over
    pipes: two wake-ups of an idle processor. On a virtual machine it shows how soon the host
    runs a processor that was woken, which the stolen share, counted only while a processor
    waits to run, hides on a quiet guest: figures taken while it is several times its quiet
    value (tens of microseconds) do not repeat. Measured between the first processor this
    bench may use and the one halfway along."""
    cpus = sorted(os.sched_getaffinity(0))
    pair = (cpus[0], cpus[len(cpus) // 2])
    there, back = os.pipe(), os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.sched_setaffinity(0, {pair[1]})
            for _ in range(trips + 1):
                os.write(back[1], os.read(there[0], 1))
        finally:
            os._exit(0)
    mask = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {pair[0]})
    try:
        os.write(there[1], b"x")  # the first trip, which may wait for the child to start
        os.read(back[0], 1)
        start = time.perf_counter()
        for _ in range(trips):
            os.write(there[1], b"x")
            os.read(back[0], 1)
        took = time.perf_counter() - start
    finally:
        os.sched_setaffinity(0, mask)
        os.waitpid(pid, 0)
        for fd in (*there, *back):
            os.close(fd)
    return took / trips * 1e6


def print_after():
    """The load, the share of time the host took and how soon it runs a woken processor, at
    the end of a bench."""
    print(f"load_after={load():.2f} load")
    print(f"stolen={stolen():.2f} % of processor time")
    print(f"wake_round_trip_after={wake_round_trip():.1f} us")


def cpu_list(text):
    """Processor numbers from a taskset-style list ("0-3,8")."""
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.extend(range(int(lo), int(hi or lo) + 1))
    return out


def cpu_text(cpus):
    return ",".join(map(str, cpus))


def halves(cpus):
    """The processors split in two halves, for the two sides of a two-machine bench."""
    half = len(cpus) // 2
    return cpus[:half], cpus[half:]


def print_setting(**kw):
    """One "name=value" line per setting the figures depend on, and the load beforehand."""
    for name, value in kw.items():
        print(f"{name}={value}")
    print(f"processors={os.cpu_count()} cpus")
    print(f"load_before={load():.2f} load")
    print(f"wake_round_trip_before={wake_round_trip():.1f} us")
