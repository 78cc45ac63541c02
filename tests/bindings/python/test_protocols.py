"""What a Python host expects of the package beyond its calls: the version, the mapping and
membership protocols, representations, and directories relative to the working directory."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import vemra_config
from vemra_config import AccessDenied, NotFound

PACKAGE = str(Path(vemra_config.__file__).parents[1])


def test_the_version_is_the_librarys(cfg):
    assert re.fullmatch(r"\d+\.\d+\.\d+", vemra_config.__version__)
    # The library's version comes from the build's project version: the same single source.
    assert vemra_config.__version__ == cfg.version


@pytest.mark.parametrize("key, value", [
    ("General/Language", "de-DE"),
    ("General/Padded", "007"),
    ("Editor/FontSize", 11),
    ("Printing/Paper size", "A4"),
    (("shared", "Server/Port"), 8443),
    ((vemra_config.Section.SHARED, "Server/Host"), "config.example.org"),
])
def test_items_read_as_get_does(cfg, key, value):
    assert cfg[key] == value
    assert key in cfg


@pytest.mark.parametrize("key", ["Editor/Missing", "Nowhere/Missing", ("shared", "General/Language"),
                                 "Editor/ShowWhitespace"])
def test_an_item_without_a_value_is_a_key_error(cfg, key):
    with pytest.raises(KeyError) as raised:
        cfg[key]
    assert isinstance(raised.value, NotFound)
    path = key if isinstance(key, str) else key[1]
    assert str(raised.value).startswith(f'cannot read "{path}" in the ')


def test_membership_is_what_a_read_finds(cfg):
    # A key without a value exists; a named value element is read like any other key.
    assert "Editor/ShowWhitespace" in cfg
    assert "Printing/Paper size" in cfg
    assert "Editor/Missing" not in cfg
    assert 5 not in cfg


def test_items_are_set_and_deleted(cfg, directory):
    cfg["Written/Number"] = 5
    cfg["shared", "Server/Port"] = 9000
    del cfg["Editor"]
    with vemra_config.Config(directory) as other:
        assert other["Written/Number"] == 5
        assert other.get("Server/Port", section="shared") == 9000
        assert "Editor/FontSize" not in other
    with pytest.raises(TypeError):
        cfg[5]


def test_representations_say_what_an_object_is(cfg, directory):
    assert repr(cfg) == f"<vemra_config.Config {str(directory)!r}>"
    with cfg.watch("Printing") as watch:
        assert repr(watch) == f'<vemra_config.Watch of "Printing" in the personal section of {directory}>'
    assert repr(watch).endswith(" closed>")
    assert repr(cfg.batch().set("A", 1)) == f"<vemra_config.Batch of 1 changes to {directory}>"
    assert repr(cfg.reading("General/Padded")) == "Reading(text='007', integer=7, canonical=False)"
    cfg.close()
    assert repr(cfg).endswith(" closed>")


def test_access_denied_is_a_permission_error():
    error = vemra_config.errors.error_for("setValue", 0x82020000, "CFG_ACCESS_DENIED",
                                          "DLLInterface $Revision: 1.2 $ 56: Could not access element: x")
    assert isinstance(error, AccessDenied) and isinstance(error, PermissionError)
    assert error.errno == 13 and error.report.endswith(": x")
    with pytest.raises(PermissionError):
        raise error


def run_in(working: Path, code: str) -> subprocess.CompletedProcess:
    prelude = f"import sys; sys.path.insert(0, {PACKAGE!r}); import vemra_config; "
    return subprocess.run([sys.executable, "-c", prelude + code], cwd=working, capture_output=True,
                          text=True, env=dict(os.environ), timeout=60)


def test_a_relative_directory_is_taken_from_the_working_directory(directory):
    result = run_in(directory.parent, f"""
cfg = vemra_config.Config({directory.name!r})
print(cfg.directory, cfg.get("General/Language"))
print(vemra_config.Config("").directory)
try:
    vemra_config.Config("elsewhere")
except vemra_config.NotFound as error:
    print(error)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"{directory} de-DE",
        str(directory.parent),
        f"cannot open the configuration directory {directory.parent / 'elsewhere'}: no such directory",
    ]
