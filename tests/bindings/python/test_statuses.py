"""Every status of the public header and what the package makes of it: a failure raises its
documented exception class, carrying the status and the library's name for it; a success
raises nothing. The header's list is read from the header itself, so that a status added there
without a class here fails."""

import re
from pathlib import Path

import pytest

import vemra_config
from vemra_config import AccessDenied, ConfigError, Failed, InvalidArgument, NotFound
from vemra_config import _library, errors

HEADER = Path(__file__).resolve().parents[3] / "include" / "vemra_config.h"

# The classes docs/python.md gives for each failure.
FAILURES = {
    "CFG_FAILED": Failed,
    "CFG_NOT_FOUND": NotFound,
    "CFG_ACCESS_DENIED": AccessDenied,
    "CFG_INVALID_ARGUMENT": InvalidArgument,
    "CFG_INVALID_VALUE": InvalidArgument,
}
# Statuses that are no failure: nothing is raised for them.
SUCCESSES = {"CFG_OK", "CFG_NO_MORE_CHILDREN"}


def header_statuses():
    """Name -> code of every status the header defines."""
    text = HEADER.read_text(encoding="utf-8")
    found = re.findall(r"#define\s+(CFG_\w+)\s+VEMRA_CONFIG_STATUS\((0x[0-9A-Fa-f]+)u?\)", text)
    assert found, f"no status found in {HEADER}"
    return {name: int(code, 16) for name, code in found}


def test_every_status_of_the_header_has_a_documented_outcome():
    assert set(header_statuses()) == set(FAILURES) | SUCCESSES


def test_the_package_knows_each_failure_by_the_header_code():
    for name, code in header_statuses().items():
        if name in FAILURES:
            assert getattr(errors, name) == code, name


@pytest.mark.parametrize("name", sorted(FAILURES))
def test_a_failure_raises_its_class_through_the_loaded_library(name):
    code = header_statuses()[name]
    library = _library.load()
    assert library.status_name(code) == name
    with pytest.raises(ConfigError) as raised:
        library._errcheck(code, None, ())
    assert type(raised.value) is FAILURES[name]
    assert raised.value.status == code
    assert raised.value.status_name == name
    # The class a host catches it by, as documented.
    assert isinstance(raised.value, FAILURES[name])
    assert isinstance(raised.value, vemra_config.ConfigError)


@pytest.mark.parametrize("name", sorted(FAILURES))
def test_error_for_gives_the_same_class(name):
    code = header_statuses()[name]
    error = errors.error_for("setValue", code, name, "report")
    assert type(error) is FAILURES[name]
    assert error.report == "report" and error.status == code


@pytest.mark.parametrize("name", sorted(SUCCESSES))
def test_a_success_raises_nothing(name):
    code = header_statuses()[name]
    library = _library.load()
    assert library.status_name(code) == name
    assert library._errcheck(code, None, ()) == code


def test_a_failure_code_the_header_does_not_name_is_failed():
    library = _library.load()
    codes = set(header_statuses().values())
    unknown = next(code for code in range(0x80000001, 0x80000100) if code not in codes)
    with pytest.raises(ConfigError) as raised:
        library._errcheck(unknown, None, ())
    assert type(raised.value) is Failed and raised.value.status == unknown
