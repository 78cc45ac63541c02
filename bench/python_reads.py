"""Reads through the Python package beside the C table it wraps: Config.get() of an integer,
Config.get_int(), and a bare ctypes call of getValue, on an unchanged settings file shaped as
the C++ suite's (groups of ten keys, integers and texts, the key read in the middle group).

    python3 bench/python_reads.py LIBRARY OUTPUT.json [--brief]

Writes {"python.get/keys:20": microseconds per call, ...}: the median of five rounds.
"""

import ctypes
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import vemra_config  # noqa: E402
from vemra_config import _library  # noqa: E402

KEYS_PER_GROUP = 10


def write_settings(directory: Path, keys: int) -> str:
    """Personal.xml with ``keys`` keys; gives the integer key of the middle group."""
    groups = keys // KEYS_PER_GROUP
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<daxo_vemrakit>"]
    for group in range(groups):
        lines.append(f"  <Group{group}>")
        for key in range(KEYS_PER_GROUP):
            value = group * KEYS_PER_GROUP + key if key % 2 == 0 else f"Setting text {group}.{key}"
            lines.append(f'    <Key{key} value="{value}"/>')
        lines.append(f"  </Group{group}>")
    lines.append("</daxo_vemrakit>")
    (directory / "Personal.xml").write_text("\n".join(lines) + "\n", encoding="utf-8")
    return f"Group{groups // 2}/Key4"


def per_call(function, calls: int) -> float:
    """Microseconds per call of ``function``: the median of five rounds of ``calls`` calls."""
    rounds = []
    for _ in range(5):
        started = time.perf_counter_ns()
        for _ in range(calls):
            function()
        rounds.append((time.perf_counter_ns() - started) / calls / 1000)
    return statistics.median(rounds)


def main() -> int:
    library, output = sys.argv[1], sys.argv[2]
    brief = "--brief" in sys.argv[3:]
    calls = 200 if brief else 20000
    results = {}
    with tempfile.TemporaryDirectory(prefix="vemra-bench-python-") as scratch:
        for keys in (20, 2000):
            directory = Path(scratch) / f"keys-{keys}"
            directory.mkdir()
            key = write_settings(directory, keys)
            with vemra_config.Config(directory, library=library) as cfg:
                expected = (keys // KEYS_PER_GROUP // 2) * KEYS_PER_GROUP + 4
                cfg.get_int(key)
                if cfg.get(key) != expected or cfg.get_int(key) != expected:
                    raise SystemExit(f"unexpected value of {key}")
                results[f"python.get/keys:{keys}"] = per_call(lambda: cfg.get(key), calls)
                results[f"python.get_int/keys:{keys}"] = per_call(lambda: cfg.get_int(key), calls)

                # The bare entry through ctypes: what any Python binding pays at least.
                table = cfg._library
                record = _library.ConfigKey(section=0, path=key.encode(), valueType=_library.INTEGER)
                value = _library.ConfigValue()
                handle = cfg._handle
                getValue = table.getValue
                results[f"python.ctypesGetValue/keys:{keys}"] = per_call(
                    lambda: getValue(handle, ctypes.byref(record), ctypes.byref(value)), calls)
    Path(output).write_text(json.dumps(results, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
