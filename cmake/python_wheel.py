#!/usr/bin/env python3
"""Makes the Python package's wheel, and installs it the way cmake --install does.

    python_wheel.py build SOURCE VERSION LICENSE OUTPUT_DIRECTORY
        writes OUTPUT_DIRECTORY/vemra_config-VERSION-py3-none-any.whl from SOURCE (the python/
        folder: pyproject.toml, README.md, the package vemra_config/) with _version.py holding
        VERSION, the project's version, and prints its path.
    python_wheel.py install WHEEL PACKAGES LIBRARY
        unpacks WHEEL into the folder PACKAGES as an installer does (package and dist-info),
        records LIBRARY (the path of the shared library relative to the package) in
        vemra_config/_installed.py and lists that file in the dist-info's RECORD.

Needs nothing but Python itself, so that the wheel is made without a network and without
setuptools; the metadata comes from pyproject.toml, so pip building from SOURCE gives the same.
The wheel is the same bytes for the same input: its entries are sorted and dated
$SOURCE_DATE_EPOCH, or 1980-01-01.
"""

from __future__ import annotations

import base64
import hashlib
import os
import sys
import time
import tomllib
import zipfile
from pathlib import Path
from typing import Dict, List, Tuple

PACKAGE = "vemra_config"
VERSION_FILE = f"{PACKAGE}/_version.py"
INSTALLED_FILE = f"{PACKAGE}/_installed.py"


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return f"{name},sha256={digest},{len(data)}"


def metadata(project: Dict[str, object], version: str, readme: str) -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {version}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    license_table = project.get("license")
    if isinstance(license_table, dict) and "text" in license_table:
        lines.append(f"License: {license_table['text']}")
    for classifier in project.get("classifiers", []):  # type: ignore[attr-defined]
        lines.append(f"Classifier: {classifier}")
    lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + readme


def build(source: Path, version: str, license_file: Path, output: Path) -> Path:
    project = tomllib.loads((source / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    distribution = project["name"].replace("-", "_")
    dist_info = f"{distribution}-{version}.dist-info"
    files: List[Tuple[str, bytes]] = []
    for path in sorted((source / PACKAGE).iterdir()):
        if path.is_file() and (path.suffix == ".py" or path.name == "py.typed"):
            name = f"{PACKAGE}/{path.name}"
            if name in (VERSION_FILE, INSTALLED_FILE):
                continue
            files.append((name, path.read_bytes()))
    files.append((VERSION_FILE, (
        '"""The package\'s version: the project\'s, written in by the build that made it."""\n\n'
        f'__version__: str = "{version}"\n').encode("utf-8")))
    readme = (source / project["readme"]).read_text(encoding="utf-8")
    files += [
        (f"{dist_info}/METADATA", metadata(project, version, readme).encode("utf-8")),
        (f"{dist_info}/WHEEL", (
            "Wheel-Version: 1.0\nGenerator: vemra-config python_wheel.py\n"
            "Root-Is-Purelib: true\nTag: py3-none-any\n").encode("ascii")),
        (f"{dist_info}/top_level.txt", f"{PACKAGE}\n".encode("ascii")),
        (f"{dist_info}/LICENSE", license_file.read_bytes()),
    ]
    record = "".join(record_line(name, data) + "\n" for name, data in files)
    record += f"{dist_info}/RECORD,,\n"
    files.append((f"{dist_info}/RECORD", record.encode("utf-8")))

    stamp = time.gmtime(max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800))
    output.mkdir(parents=True, exist_ok=True)
    wheel = output / f"{distribution}-{version}-py3-none-any.whl"
    partial = wheel.with_suffix(".partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files:
            entry = zipfile.ZipInfo(name, date_time=stamp[:6])
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data)
    partial.replace(wheel)  # a wheel that exists is whole
    return wheel


def install(wheel: Path, packages: Path, library: str) -> None:
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        dist_info = next(name.split("/")[0] for name in names if name.endswith(".dist-info/RECORD"))
        record_name = f"{dist_info}/RECORD"
        lines = [line for line in archive.read(record_name).decode("utf-8").splitlines()
                 if not line.startswith((f"{INSTALLED_FILE},", f"{record_name},"))]
        for name in names:
            if name != record_name:
                target = packages / name
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(archive.read(name))
    installed = (
        "# Written by cmake --install: the library, relative to this package.\n"
        f"LIBRARY = {library!r}\n").encode("utf-8")
    (packages / INSTALLED_FILE).write_bytes(installed)
    installer = b"cmake\n"
    (packages / dist_info / "INSTALLER").write_bytes(installer)
    lines += [record_line(INSTALLED_FILE, installed),
              record_line(f"{dist_info}/INSTALLER", installer), f"{record_name},,"]
    (packages / record_name).write_text("\n".join(lines) + "\n", encoding="utf-8")


def main(arguments: List[str]) -> int:
    if len(arguments) == 5 and arguments[0] == "build":
        print(build(Path(arguments[1]), arguments[2], Path(arguments[3]), Path(arguments[4])))
        return 0
    if len(arguments) == 4 and arguments[0] == "install":
        install(Path(arguments[1]), Path(arguments[2]), arguments[3])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
