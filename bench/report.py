"""The report of one run of the benchmark suite: every case's median, the ratios the library is
held to with their targets, and a summary of the targets of the read path; optionally the
benchmark page and the README's summary lines, written from the same run.

    python3 bench/report.py RESULTS.json PYTHON.json RUN.json [--brief] [--page FILE]
                            [--readme FILE]

RESULTS.json is Google Benchmark's JSON output, PYTHON.json what bench/python_reads.py wrote,
RUN.json what scripts/bench noted of the run (machine, date, commit, load, cores, times).
Exits 1 when a case failed.
"""

import argparse
import json
import re
import statistics
import sys

UNIT_TO_MICROSECONDS = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
SIZE_PART = re.compile(r"(keys|siblings|children|processes):\d+")
README_BEGIN = "<!-- benchmark summary: written by scripts/bench --page -->"
README_END = "<!-- end of benchmark summary -->"


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("python_results")
    parser.add_argument("run")
    parser.add_argument("--brief", action="store_true")
    parser.add_argument("--page")
    parser.add_argument("--readme")
    return parser.parse_args()


arguments = parse_arguments()
brief = arguments.brief
with open(arguments.results) as stream:
    runs = json.load(stream)["benchmarks"]
with open(arguments.python_results) as stream:
    python_micros = json.load(stream)
with open(arguments.run) as stream:
    run_notes = json.load(stream)

failed = sorted({run["name"] for run in runs if run.get("error_occurred")})
have_medians = any(run.get("aggregate_name") == "median" for run in runs)

# (case, size kind, size) -> the run whose figures count: the median of the repetitions, or
# the single run of a brief pass.
chosen = {}
for run in runs:
    if have_medians and run.get("aggregate_name") != "median":
        continue
    if not have_medians and run.get("run_type") != "iteration":
        continue
    if run.get("error_occurred"):
        continue
    parts = run["run_name"].split("/")
    sizes = [part.split(":") for part in parts[1:] if SIZE_PART.fullmatch(part)]
    if not sizes:
        continue
    kind, count = sizes[0][0], int(sizes[0][1])
    chosen[(parts[0], kind, count)] = run


def micros(case, kind, count):
    run = chosen.get((case, kind, count))
    if run is None:
        return None
    return run["real_time"] * UNIT_TO_MICROSECONDS[run["time_unit"]]


def counter(case, kind, count, name):
    run = chosen.get((case, kind, count))
    return None if run is None else run.get(name)


def sizes_of(case, kind):
    return sorted(count for (name, size_kind, count) in chosen if name == case and size_kind == kind)


def cases_matching(pattern):
    """The cases present whose name matches `pattern`, in order."""
    return sorted({name for (name, _, _) in chosen if re.fullmatch(pattern, name)})


def size_text(kind, count):
    return f"{count:,} {kind}"


def time_text(value):
    if value is None:
        return "-"
    if value >= 1000:
        return f"{value / 1000:.3g} ms"
    if value < 1:
        return f"{value * 1000:.3g} ns"
    return f"{value:.3g} µs"


def is_trusted(case):
    return "trusted" in case.lower()


def mode_of(case):
    return "trusted-writer mode" if is_trusted(case) else "default mode"


# The cached reads of a module, one case a mode and a value type: "getValue.integer", and the
# same reads of a module in another mode ("getValue.trusted.integer", "trusted.getValue.text").
READ_CASES = r"(?i)(?:[a-z]+\.)*[a-z]*getvalue[a-z]*(?:\.[a-z]+)*\.(integer|text)"
# A hand edit in another mode, seen by a module's read or watch; its time is how long it took.
HAND_EDIT_CASES = r"(?i).*hand.*"

rows = []  # (measure, size, median, target, met)


def time_rows(label, case, kind="keys"):
    for count in sizes_of(case, kind):
        rows.append((label, size_text(kind, count), time_text(micros(case, kind, count)), "", ""))


time_rows("1. getValue, integer, file unchanged", "getValue.integer")
time_rows("1. getValue, text, file unchanged", "getValue.text")
for case in cases_matching(READ_CASES):
    if case not in ("getValue.integer", "getValue.text"):
        kind = "integer" if case.lower().endswith("integer") else "text"
        time_rows(f"1. getValue, {kind}, file unchanged, {mode_of(case)} ({case})", case)
time_rows("2. floor: open lock file, read lock, stat, unlock, close", "floor.openLockStat")
time_rows("2. floor: read lock, stat, unlock (lock file kept open)", "floor.keptLockStat")
time_rows("3. QSettings sync() + value(), integer", "QSettings.integer")
time_rows("3. QSettings sync() + value(), text", "QSettings.text")
time_rows("3. pugixml load_file + lookup", "pugixml.integer")
time_rows("3. dconf_client_read, integer", "dconf.integer")
time_rows("3. dconf_client_read, text (copied)", "dconf.text")
time_rows("3. Boost.PropertyTree read_xml + get<int>", "propertyTree.integer")
time_rows("4. getValue after another process replaced the file", "getValue.afterForeignChange")
time_rows("4. xmlReadFile alone", "xmlReadFile")
time_rows("4. first two reads after another process replaced the file", "getValue.twoAfterForeignChange")
for count in sizes_of("getValue.twoAfterForeignChange", "keys"):
    value = counter("getValue.twoAfterForeignChange", "keys", count, "second_read_us")
    rows.append(("4. of them the second read (another key)", size_text("keys", count),
                 time_text(value), "", ""))
time_rows("5. getValue right after own setValue", "getValue.afterOwnSetValue")
time_rows("5. getValue, file unchanged, right after a setValue to another file",
          "getValue.afterOtherSetValue")
time_rows("6. setValue, integer", "setValue.integer")
time_rows("6. floor: serialise, write temporary file, fsync, rename", "floor.durableReplace")
for position in ("first", "middle", "last"):
    time_rows(f"7. getValue, {position} sibling", f"lookup.{position}", "siblings")
time_rows("7. getValue, key the file lacks (default)", "getValue.missing")
time_rows("7. getValue, the installed GSettings keys read in turn", "keySet.inTurn")
time_rows("7. getValue, one of them read over and over", "keySet.oneKey")
time_rows("7. getValue, named value element", "getValue.named")
for count in sizes_of("walk.nextChild", "children"):
    rows.append(("8. openChildren, nextChild + freeEntry each, closeChildren",
                 size_text("children", count), time_text(micros("walk.nextChild", "children", count)), "", ""))
for count in sizes_of("memory.peak", "keys"):
    for label, name in (("module holding the file", "module_kib"), ("parsing it only", "parse_only_kib"),
                        ("watch that read the replaced file again", "watch_kib"),
                        ("forked child doing nothing", "baseline_kib")):
        value = counter("memory.peak", "keys", count, name)
        rows.append((f"9. peak resident memory, {label}", size_text("keys", count),
                     "-" if value is None else f"{value / 1024:.1f} MiB", "", ""))

time_rows("10. applyChanges of 500 changes", "applyChanges.500")
time_rows("10. the same 500 changes, one setValue each", "setValue.500calls")
time_rows("10. applyChanges of 10 changes", "applyChanges.10")
time_rows("10. one setValue of one of the 10", "setValue.oneOfTheBatch")
for count in sizes_of("watch.latency", "keys"):
    for label, name in (("median", "median_us"), ("99th percentile", "p99_us")):
        value = counter("watch.latency", "keys", count, name)
        rows.append((f"11. save started in another process to watch readable, {label}",
                     size_text("keys", count), "-" if value is None else time_text(value), "", ""))
    for label, name in (("median", "delivered_median_us"), ("99th percentile", "delivered_p99_us")):
        value = counter("watch.latency", "keys", count, name)
        rows.append((f"11. save returned in another process to nextChange giving its value, {label}",
                     size_text("keys", count), "-" if value is None else time_text(value), "", ""))
time_rows("11. nextChange after another process replaced the file (watch of the section)", "watch.refresh")
for case in cases_matching(HAND_EDIT_CASES):
    for (name, kind, count) in sorted(key for key in chosen if key[0] == case):
        run = chosen[(name, kind, count)]
        rows.append((f"11. hand edit seen, {mode_of(case)} ({case})", size_text(kind, count),
                     time_text(micros(name, kind, count)), "", ""))
        for counter_name in sorted(key for key in run if key.endswith("_us")):
            rows.append((f"11. of it, {counter_name[:-3].replace('_', ' ')}", size_text(kind, count),
                         time_text(run[counter_name]), "", ""))
time_rows("12. C++ integer(), file unchanged", "cpp.integer")
for name, label in (("python.get", "Python get(), integer"), ("python.get_int", "Python get_int()"),
                    ("python.ctypesGetValue", "Python bare ctypes getValue")):
    for key, value in sorted(python_micros.items(), key=lambda item: int(item[0].split(":")[1])):
        if key.split("/")[0] == name:
            rows.append((f"12. {label}, file unchanged", size_text("keys", int(key.split(":")[1])),
                         time_text(value), "", ""))
for count in sizes_of("allocations.cachedRead", "keys"):
    for label, name in (("integer", "integer"), ("text", "text"), ("missing key", "missing"),
                        ("named value element", "named")):
        value = counter("allocations.cachedRead", "keys", count, name)
        rows.append((f"10. allocations in a repeated cached read, {label}", size_text("keys", count),
                     "-" if value is None else f"{value:.2f}", "", ""))

PROCESS_LABELS = {
    "processes.getValue": "getValue, integer, one key",
    "processes.lockStat": "floor: read lock, stat, unlock",
    "processes.writerTestStat": "floor: F_OFD_GETLK, stat",
    "processes.dconf": "dconf_client_read, integer, one key",
}


def process_label(case):
    return PROCESS_LABELS.get(case, f"getValue, integer, one key, {mode_of(case)} ({case})")


process_cases = list(PROCESS_LABELS) + [case for case in cases_matching(r"processes\..*")
                                        if case not in PROCESS_LABELS]
scaled_down = []
for case in process_cases:
    for count in sizes_of(case, "processes"):
        value = counter(case, "processes", count, "reads_per_second")
        ran = counter(case, "processes", count, "processes_run")
        if ran is not None and int(ran) != count:
            scaled_down.append(f"{count} processes ran as {int(ran)}")
        rows.append((f"11. {process_label(case)}: total reads/s", size_text("processes", count),
                     "-" if value is None else f"{value / 1e6:.3g} M/s", "", ""))

met_count = 0
target_count = 0


def bound_text(target, strict=False, at_least=False):
    return "" if target is None else ("≥ " if at_least else "< " if strict else "≤ ") + f"{target:g}"


def is_met(value, target, strict=False, at_least=False):
    return value >= target if at_least else value < target if strict else value <= target


def ratio_row(label, size, numerator, denominator, target, strict=False, at_least=False):
    """A ratio and its target (a bound from above, or from below with at_least); a target of
    None shows the ratio for information only."""
    global met_count, target_count
    target_text = bound_text(target, strict, at_least)
    if numerator is None or denominator is None or denominator == 0:
        rows.append((label, size, "-", target_text, "-"))
        return
    value = numerator / denominator
    if target is None:
        rows.append((label, size, f"{value:.2f}", "", ""))
        return
    met = is_met(value, target, strict, at_least)
    target_count += 1
    met_count += met
    verdict = "-" if brief else "yes" if met else "no"
    rows.append((label, size, f"{value:.2f}", target_text, verdict))


def keys_ratio_rows(label, name, floor_name, target, strict=False):
    """One ratio row per file size (in keys) that `name` was measured at: its time over `floor_name`'s."""
    for count in sizes_of(name, "keys"):
        ratio_row(label, size_text("keys", count),
                  micros(name, "keys", count), micros(floor_name, "keys", count), target, strict)


for label, name, floor_name, target, strict in (
        ("getValue integer / dconf integer", "getValue.integer", "dconf.integer", 3.0, False),
        ("getValue text / dconf text", "getValue.text", "dconf.text", 3.5, False),
        ("getValue integer / floor (lock file opened)", "getValue.integer", "floor.openLockStat", 0.8, False),
        ("getValue text / floor (lock file opened)", "getValue.text", "floor.openLockStat", 1.0, False),
        ("getValue integer / QSettings integer", "getValue.integer", "QSettings.integer", 1.0, True),
        ("getValue text / QSettings text", "getValue.text", "QSettings.text", 1.0, True)):
    keys_ratio_rows(label, name, floor_name, target, strict)

siblings = sizes_of("lookup.last", "siblings")
if siblings:
    ratio_row(f"last of {siblings[-1]:,} siblings / first of {siblings[0]:,}", "",
              micros("lookup.last", "siblings", siblings[-1]), micros("lookup.first", "siblings", siblings[0]), 2.0)
for count in sizes_of("getValue.afterOwnSetValue", "keys"):
    ratio_row("getValue after own setValue / getValue unchanged", size_text("keys", count),
              micros("getValue.afterOwnSetValue", "keys", count), micros("getValue.integer", "keys", count), 1.5)
for count in sizes_of("getValue.afterOwnSetValue", "keys"):
    ratio_row("getValue after own setValue / after a setValue elsewhere", size_text("keys", count),
              micros("getValue.afterOwnSetValue", "keys", count),
              micros("getValue.afterOtherSetValue", "keys", count), None)
for count in sizes_of("setValue.integer", "keys"):
    ratio_row("setValue / durable-replace floor", size_text("keys", count),
              micros("setValue.integer", "keys", count), micros("floor.durableReplace", "keys", count), 1.1)
for count in sizes_of("getValue.afterForeignChange", "keys"):
    ratio_row("getValue after another's change / xmlReadFile", size_text("keys", count),
              micros("getValue.afterForeignChange", "keys", count), micros("xmlReadFile", "keys", count), 1.2)


def save_plus_parse(count):
    save, parse = micros("setValue.integer", "keys", count), micros("xmlReadFile", "keys", count)
    return None if save is None or parse is None else save + parse


for count in sizes_of("watch.latency", "keys"):
    ratio_row("save returned to nextChange giving its value / (setValue + xmlReadFile)",
              size_text("keys", count), counter("watch.latency", "keys", count, "delivered_median_us"),
              save_plus_parse(count), 1.0)
# The refresh's fixed costs (the directory listed, the file locked and watched) weigh on a
# small file; the bound is for large ones.
for count in sizes_of("watch.refresh", "keys"):
    ratio_row("watch's refresh after another's change / xmlReadFile", size_text("keys", count),
              micros("watch.refresh", "keys", count), micros("xmlReadFile", "keys", count),
              2.0 if count >= 200000 else None)
for count in sizes_of("applyChanges.500", "keys"):
    ratio_row("500 setValue calls / applyChanges of the 500", size_text("keys", count),
              micros("setValue.500calls", "keys", count), micros("applyChanges.500", "keys", count), None)
for count in sizes_of("applyChanges.10", "keys"):
    ratio_row("applyChanges of 10 / one setValue", size_text("keys", count),
              micros("applyChanges.10", "keys", count), micros("setValue.oneOfTheBatch", "keys", count), 1.5)


def scaling(case, count, rate="reads_per_second"):
    """Total reads/s of `count` processes / (processes run × one process's reads/s); with
    rate="reads_per_processor_second", reads per second of each process's processor time."""
    total = counter(case, "processes", count, rate)
    single = counter(case, "processes", 1, rate)
    ran = counter(case, "processes", count, "processes_run")
    if total is None or single is None or ran is None:
        return None, None
    return total, ran * single


def efficiency(case, count, rate="reads_per_second"):
    total, ideal = scaling(case, count, rate)
    return None if total is None or not ideal else total / ideal


PROCESSOR = "reads_per_processor_second"


for label, name, floor_name, target in (
        ("getValue integer / floor (lock file kept open)", "getValue.integer", "floor.keptLockStat", 0.8),
        ("getValue text / floor (lock file kept open)", "getValue.text", "floor.keptLockStat", 0.85),
        ("missing key / cached hit", "getValue.missing", "getValue.integer", 1.5),
        ("GSettings keys read in turn / one key repeated", "keySet.inTurn", "keySet.oneKey", 1.2),
        ("named value element / cached hit", "getValue.named", "getValue.integer", 1.5),
        ("first two reads after a foreign replace / xmlReadFile", "getValue.twoAfterForeignChange",
         "xmlReadFile", 1.15)):
    keys_ratio_rows(label, name, floor_name, target)
for count in sizes_of("allocations.cachedRead", "keys"):
    for name, target in (("integer", 0), ("text", 1)):
        ratio_row(f"allocations per repeated cached read, {name}", size_text("keys", count),
                  counter("allocations.cachedRead", "keys", count, name), 1, target)


def scaling_targets(case):
    if case == "processes.getValue":
        return {8: 0.90, 12: 0.85}
    if is_trusted(case):
        return {8: 0.90, 12: 0.90}
    return {}


for case in process_cases:
    for count in sizes_of(case, "processes"):
        if count == 1:
            continue
        label = PROCESS_LABELS.get(case, f"getValue, {mode_of(case)} ({case})").split(", integer")[0]
        total, ideal = scaling(case, count, PROCESSOR)
        ratio_row(f"{label}: reads per processor-second of N processes / (N × one)",
                  size_text("processes", count), total, ideal, scaling_targets(case).get(count),
                  at_least=True)
        total, ideal = scaling(case, count)
        ratio_row(f"{label}: reads/s of N processes / (N × one), wall-clock", size_text("processes", count),
                  total, ideal, None)
for count in sizes_of("memory.peak", "keys"):
    ratio_row("peak memory, module / parse only", size_text("keys", count),
              counter("memory.peak", "keys", count, "module_kib"),
              counter("memory.peak", "keys", count, "parse_only_kib"), 1.5)
    ratio_row("peak memory, watch read twice / parse only", size_text("keys", count),
              counter("memory.peak", "keys", count, "watch_kib"),
              counter("memory.peak", "keys", count, "parse_only_kib"), 2.0)

for count in sizes_of("cpp.integer", "keys"):
    ratio_row("C++ integer() / C getValue integer", size_text("keys", count),
              micros("cpp.integer", "keys", count), micros("getValue.integer", "keys", count), None)
for count in sorted(int(key.split(":")[1]) for key in python_micros if key.startswith("python.get/")):
    ratio_row("Python get() / C getValue integer", size_text("keys", count),
              python_micros.get(f"python.get/keys:{count}"), micros("getValue.integer", "keys", count), None)

# The read path's targets, one line each, every figure from this run: (measure, figures,
# target, verdict). A family of cases missing from the run shows as not measured.
summary = []


# For a target not met: how far, in the times of this run ("at 200,000 keys a read took ...").
misses_explained = []


def explain(measure, size, numerator, denominator, target, what, peer):
    """Notes why a ratio missed its bound, in absolute times, when it did."""
    if brief or numerator is None or not denominator or numerator / denominator <= target:
        return
    where = f"at {size} " if size else ""
    misses_explained.append(
        f"{measure}: {where}{what} took {time_text(numerator)} against {peer}'s "
        f"{time_text(denominator)}; the bound is {time_text(denominator * target)}, "
        f"{time_text(numerator - denominator * target)} less.")


def summarise(measure, values, target, strict=False, at_least=False, digits=2, beside=""):
    """One line of the summary: `values` are (size, figure) pairs, each held to `target`."""
    present = [(size, value) for size, value in values if value is not None]
    if not present:
        summary.append((measure, "not measured in this run", bound_text(target, strict, at_least), "-"))
        return
    figures = ", ".join(f"{value:.{digits}f}" + (f" ({size})" if size else "") for size, value in present)
    if beside:
        figures += f"; {beside}"
    if target is None:
        summary.append((measure, figures, "", ""))
        return
    misses = [value for _, value in present if not is_met(value, target, strict, at_least)]
    if brief:
        verdict = "-"
    elif not misses:
        verdict = "met"
    else:
        worst = min(misses) if at_least else max(misses)
        how_far = target / worst if at_least else worst / target
        verdict = f"not met: {how_far:.2f}× the bound" if not at_least else \
            f"not met: {how_far:.2f}× short"
    if len(present) < len(values) and verdict == "met":
        verdict = "met where measured"
    summary.append((measure, figures, bound_text(target, strict, at_least), verdict))


def read_ratio(case, kind, measure, target):
    peer = "dconf.integer" if kind == "integer" else "dconf.text"
    values = []
    for count in sizes_of(case, "keys"):
        ours, theirs = micros(case, "keys", count), micros(peer, "keys", count)
        values.append((size_text("keys", count), None if ours is None or not theirs else ours / theirs))
        explain(measure, size_text("keys", count), ours, theirs, target, f"a read ({case})", "dconf")
    return values


def efficiency_values(case):
    return [(size_text("processes", count), efficiency(case, count, PROCESSOR)) for count in (8, 12)]


def dconf_beside(case, count):
    """The wall-clock efficiency of `case` and dconf's, in processor time and wall-clock."""
    texts = []
    wall = efficiency(case, count) if case else None
    if wall is not None:
        texts.append(f"wall-clock {wall:.2f}")
    dconf, dconf_wall = efficiency("processes.dconf", count, PROCESSOR), efficiency("processes.dconf", count)
    if dconf is not None and dconf_wall is not None:
        texts.append(f"dconf {dconf:.2f}, wall-clock {dconf_wall:.2f}")
    return "; ".join(texts)


read_families = {(mode_of(case), case.lower().rsplit(".", 1)[1]): case for case in cases_matching(READ_CASES)}
for mode, integer_target, text_target in (("default mode", 3.0, 3.5), ("trusted-writer mode", 0.10, 0.25)):
    for kind, target in (("integer", integer_target), ("text", text_target)):
        case = read_families.get((mode, kind))
        measure = f"cached {kind} read, {mode} / dconf"
        summarise(measure, read_ratio(case, kind, measure, target) if case else [], target)
for mode, targets in (("default mode", (0.90, 0.85)), ("trusted-writer mode", (0.90, 0.90))):
    cases = [case for case in process_cases if case not in PROCESS_LABELS or case == "processes.getValue"]
    case = next((case for case in cases if mode_of(case) == mode), None)
    values = efficiency_values(case) if case else []
    for (size, value), target, count in zip(values or [("8 processes", None), ("12 processes", None)],
                                            targets, (8, 12)):
        summarise(f"efficiency at {size}, {mode}, processor time", [("", value)], target,
                  at_least=True, beside=dconf_beside(case, count))
key_sets = sizes_of("keySet.inTurn", "keys")
summarise(f"{key_sets[0] if key_sets else 'the'} real keys read in turn / one key repeated",
          [("", micros("keySet.inTurn", "keys", count) / micros("keySet.oneKey", "keys", count))
           for count in key_sets if micros("keySet.oneKey", "keys", count)], 1.2)
for count in sizes_of("applyChanges.10", "keys"):
    explain("batch of 10 / one setValue", size_text("keys", count), micros("applyChanges.10", "keys", count),
            micros("setValue.oneOfTheBatch", "keys", count), 1.5, "applyChanges of 10 changes",
            "one setValue")
for count in key_sets:
    explain("real keys read in turn / one key repeated", "", micros("keySet.inTurn", "keys", count),
            micros("keySet.oneKey", "keys", count), 1.2, f"a read of the {count} keys in turn",
            "one key read over and over")
summarise("batch of 10 / one setValue",
          [(size_text("keys", count),
            micros("applyChanges.10", "keys", count) / micros("setValue.oneOfTheBatch", "keys", count))
           for count in sizes_of("applyChanges.10", "keys") if micros("setValue.oneOfTheBatch", "keys", count)],
          1.5)
summarise("save returned to the watcher's value / (save + parse)",
          [(size_text("keys", count),
            counter("watch.latency", "keys", count, "delivered_median_us") / save_plus_parse(count))
           for count in sizes_of("watch.latency", "keys") if save_plus_parse(count)], 1.0)
hand_edits = [key for key in chosen if re.fullmatch(HAND_EDIT_CASES, key[0])]
if hand_edits:
    for (case, kind, count) in sorted(hand_edits):
        bound = counter(case, kind, count, "bound_us")
        median, p99, longest = (counter(case, kind, count, name) for name in ("median_us", "p99_us", "longest_us"))
        if p99 is None:
            median = p99 = micros(case, kind, count)
        figures = f"median {time_text(median)}, 99th percentile {time_text(p99)}" + \
            (f", longest {time_text(longest)}" if longest is not None else "") + f" ({size_text(kind, count)})"
        target_text = f"≤ {time_text(bound)}" if bound else "within the documented bound"
        verdict = "-" if brief or not bound or p99 is None else \
            "met (99th percentile)" if p99 <= bound else f"not met: {p99 / bound:.2f}× the bound"
        summary.append((f"hand edit seen, {mode_of(case)}", figures, target_text, verdict))
        if not brief and bound and longest is not None and longest > bound:
            misses_explained.append(
                f"hand edit seen, {mode_of(case)}: the longest of the edits took {time_text(longest)}, "
                f"{time_text(longest - bound)} beyond the bound, on a machine whose load average was "
                f"{run_notes.get('load_after', '?')} after the run.")
else:
    summary.append(("hand edit seen, trusted-writer mode", "not measured in this run",
                    "within the documented bound", "-"))


def table(header, lines):
    widths = [max(len(str(line[i])) for line in lines + [header]) for i in range(len(header))]

    def line(cells):
        return "| " + " | ".join(str(cell).ljust(width) for cell, width in zip(cells, widths)) + " |"

    return "\n".join([line(header), "|" + "|".join("-" * (width + 2) for width in widths) + "|"] +
                     [line(cells) for cells in lines])


repetitions = run_notes.get("repetitions", 1)
title = "brief run: figures and ratios mean nothing" if brief else \
    f"medians of {repetitions} repetitions, wall-clock"
full_table = table(("measure", "size", "median / ratio", "target", "met"), rows)
summary_table = table(("target of the read path", "this run", "target", "verdict"), summary)
print(f"Benchmarks ({title})")
print()
print(full_table)
print()
if scaled_down:
    print("This machine has fewer cores than processes asked for: " + ", ".join(scaled_down) + ".")
if not brief:
    print(f"Targets met: {met_count} of {target_count}")
print()
print("The read path's targets, from this run:")
print()
print(summary_table)
for line in misses_explained:
    print(f"- {line}")


def run_description():
    notes = run_notes
    return (f"{notes.get('date', '?')}, commit {notes.get('commit', '?')}, on {notes.get('machine', '?')}; "
            f"cases pinned to cores {notes.get('cores', '?')} of {notes.get('online_cores', '?')}; "
            f"load average {notes.get('load_before', '?')} before the run and "
            f"{notes.get('load_after', '?')} after it; the suite took {notes.get('suite_seconds', '?')} s, "
            f"the whole run {notes.get('total_seconds', '?')} s")


def load_note():
    """What the machine's other load did to this run, from the run's own figures."""
    dconf_wall = [efficiency("processes.dconf", count) for count in (8, 12)]
    dconf = [efficiency("processes.dconf", count, PROCESSOR) for count in (8, 12)]
    if any(value is None for value in dconf_wall + dconf):
        return ""
    return (f"On a machine that other programs share, the wall-clock rate of N processes counts the "
            f"time they waited for a core: dconf, which makes no system call per read and shares "
            f"nothing between its readers, reached {dconf_wall[0]:.2f} / {dconf_wall[1]:.2f} of the "
            f"ideal at 8 / 12 processes by the wall clock in this run, and {dconf[0]:.2f} / {dconf[1]:.2f} "
            f"by processor time. So the targets of efficiency are held to the rate per second of each "
            f"process's own processor time (`CLOCK_PROCESS_CPUTIME_ID` around its loop), which leaves "
            f"out the waiting for a core and keeps what the processes cost each other: cache lines "
            f"they share, kernel locks they spin on. The wall-clock figures stand beside them.")


if arguments.page:
    misses_text = "" if not misses_explained else \
        "How far the targets not met are, in this run's times:\n\n" + \
        "\n".join(f"- {line}" for line in misses_explained) + "\n\n"
    page = f"""# Benchmarks

One run of `scripts/bench --page {arguments.page}`: {run_description()}. Every figure and ratio
below comes from this one run ({title}); the machines are shared and noisy, so only ratios of
one run are compared, never times of two.

## The read path's targets

{summary_table}

The cached reads are held against dconf (`dconf_client_read` of the same keys from a database
made with `dconf compile`), the store GNOME applications read, which answers from a
memory-mapped file and makes no system call per read. Efficiency at N processes is the total
rate of N processes reading one key at once, each on a core of its own, over N times the rate
of one. {load_note()}

{misses_text}## Every case

The key set is every key of the GSettings schemas installed on the machine, so its count
depends on the machine. The file of 1,400,000 keys (about 50 MB) holds its groups in blocks of
1,000, so that its element names repeat as a host's do: the module refuses a file of more
distinct names than its parse limit, as a file of 140,000 groups each of its own name would be.

Rows 1 to 3 read a file that did not change since the module parsed it, beside the system calls
a locked read of a file cannot avoid (the floor: the lock file read-locked, the configuration
file stat'ed, unlocked, and in the first floor the lock file opened and closed as well) and
beside the libraries a host would use instead. Rows 4 time the reads right after another
process replaced the file, beside libxml2's parse alone; rows 5 and 6 the reads after a save
and the save, beside the least a durable save does (serialise, write a new file, fsync,
rename). Rows 7 are lookups of keys in large families of siblings, keys the file lacks, the key
set of the GSettings schemas installed on the machine read in turn, and named value elements;
row 8 a walk of 1,000 children. Rows 9 are the peak resident memory of processes forked for the
purpose. Rows 10 are batches, and the heap allocations of a repeated read, counted with a
counting `malloc`. Rows 11 are the watch (how long after another process's save its descriptor
turns readable and its value arrives, and the refresh of a watch over a replaced file), and the
processes reading at once. Rows 12 are the C++ and Python interfaces over the same library.

{full_table}

Targets met: {met_count} of {target_count}.
"""
    if scaled_down:
        page += "\nThis machine has fewer cores than processes asked for: " + ", ".join(scaled_down) + ".\n"
    with open(arguments.page, "w") as stream:
        stream.write(page)
    print(f"\nwrote {arguments.page}")

if arguments.readme:
    with open(arguments.readme) as stream:
        readme = stream.read()
    if README_BEGIN in readme and README_END in readme:
        lines = [README_BEGIN, "",
                 f"From one run of `scripts/bench` ({run_notes.get('date', '?')}, commit "
                 f"{run_notes.get('commit', '?')}, load average {run_notes.get('load_before', '?')}; "
                 f"the whole page: [docs/benchmarks.md](docs/benchmarks.md)):", ""]
        for measure, figures, target, verdict in summary:
            lines.append(f"- {measure}: {figures}" + (f" (target {target}: {verdict})" if target else ""))
        lines += ["", README_END]
        before, rest = readme.split(README_BEGIN, 1)
        after = rest.split(README_END, 1)[1]
        with open(arguments.readme, "w") as stream:
            stream.write(before + "\n".join(lines) + after)
        print(f"wrote the benchmark summary of {arguments.readme}")
    else:
        print(f"{arguments.readme} has no benchmark summary block; left as it is", file=sys.stderr)

if failed:
    print("Cases that failed: " + ", ".join(failed), file=sys.stderr)
    sys.exit(1)
