"""Fixtures of the package's tests: a sandbox directory of small settings files per test.

The package comes from python/ of this tree and the library from $VEMRA_CONFIG_LIBRARY (the
test run sets both); run by hand with
    VEMRA_CONFIG_LIBRARY=build/libvemra_config.so.1 python3 -m pytest tests/bindings/python
"""

import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "python"))

import vemra_config  # noqa: E402

PERSONAL = """<?xml version="1.0" encoding="UTF-8"?>
<daxo_vemrakit>
  <General>
    <Language value="de-DE"/>
    <UserName value="Jürgen Weiß"/>
    <Padded value="007"/>
    <Signed value="+5"/>
    <NegativeZero value="-0"/>
    <Minimum value="-2147483648"/>
    <TooLarge value="2147483648"/>
    <Empty value=""/>
    <Spaced value=" 12"/>
    <Note>written by hand</Note>
  </General>
  <Editor>
    <FontSize value="11"/>
    <ShowWhitespace/>
  </Editor>
</daxo_vemrakit>
"""

PRINTING = """<?xml version="1.0" encoding="UTF-8"?>
<daxo_vemrakit>
  <Printing>
    <Margins>
      <Top value="20"/>
      <Left value="15"/>
    </Margins>
    <Duplex/>
    <twoValuesNode name="Paper size" value="A4"/>
  </Printing>
</daxo_vemrakit>
"""

SHARED = """<?xml version="1.0" encoding="UTF-8"?>
<daxo_vemrakit>
  <Server>
    <Host value="config.example.org"/>
    <Port value="8443"/>
  </Server>
</daxo_vemrakit>
"""

FILES = {"Personal.xml": PERSONAL, "Personal.Printing.xml": PRINTING, "Shared.xml": SHARED}


@pytest.fixture
def directory():
    """A configuration directory holding FILES, open to every user: tests drop privileges in
    a child, which must reach it (pytest's own tmp_path lies below a private directory)."""
    path = Path(tempfile.mkdtemp(prefix="vemra-python-"))
    for name, content in FILES.items():
        (path / name).write_text(content, encoding="utf-8")
    os.chmod(path, 0o777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def cfg(directory: Path):
    with vemra_config.Config(directory) as config:
        yield config


def file_contents(directory: Path) -> dict:
    """Every configuration file of the directory and its bytes."""
    return {path.name: path.read_bytes() for path in sorted(directory.glob("*.xml"))}
