"""The package's version, which is the project's: the VERSION of the project() call in the
top-level CMakeLists.txt, its one source. The packages that a build makes (the wheel, cmake
--install, the Debian package) carry this file with that version written in; here, in the
source tree, it is read from CMakeLists.txt."""

import re
from pathlib import Path


def _project_version() -> str:
    listing = Path(__file__).resolve().parents[2] / "CMakeLists.txt"
    try:
        text = listing.read_text(encoding="utf-8")
    except OSError:
        return "0+unknown"
    found = re.search(r"^project\(\s*vemra_config\s+VERSION\s+([0-9.]+)", text, re.MULTILINE)
    return found.group(1) if found else "0+unknown"


__version__: str = _project_version()
