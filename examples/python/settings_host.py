#!/usr/bin/env python3
"""A small host of the Python package: reads a few settings, counts its runs in one batch,
prints the printing settings as a tree and, with --watch, prints every change until stopped.

    settings_host.py DIRECTORY [--watch]
"""

import sys

import vemra_config


def main(directory: str, watch: bool) -> int:
    try:
        with vemra_config.Config(directory) as cfg:
            language = cfg.get("General/Language", default="en-GB")
            top = cfg.get_int("Printing/Margins/Top", default=10)
            print(f"language {language}, top margin {top}")

            runs = cfg.get_int("General/Runs", default=0) + 1
            with cfg.batch() as batch:
                batch.set("General/Runs", runs).set("General/LastHost", "Python")
            print(f"run {runs}")

            for entry in cfg.walk("Printing"):
                print("  " * (entry.path.count("/") - 1) + entry.name)

            if watch:
                with cfg.watch() as changes:
                    while True:
                        for change in changes.wait():
                            print(f"{change.kind.name.lower()} {change.path} = {change.text}", flush=True)
    except vemra_config.ConfigError as error:
        print(f"settings_host: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    arguments = sys.argv[1:]
    if len(arguments) not in (1, 2) or (len(arguments) == 2 and arguments[1] != "--watch"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(arguments[0], len(arguments) == 2))
