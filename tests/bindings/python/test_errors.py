"""Failures as a host meets them: the exception class of each status with the library's own
text, use after close, another user's files, the library not found."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import vemra_config
from vemra_config import AccessDenied, ConfigError, Failed, InvalidArgument, NotFound


def test_error_classes_are_config_errors_and_python_kinds():
    assert issubclass(NotFound, ConfigError) and issubclass(NotFound, LookupError)
    assert issubclass(InvalidArgument, ConfigError) and issubclass(InvalidArgument, ValueError)
    assert issubclass(AccessDenied, ConfigError) and issubclass(AccessDenied, PermissionError)
    assert issubclass(NotFound, KeyError) and issubclass(Failed, ConfigError)


def test_a_missing_directory_is_not_found_without_a_report(directory):
    with pytest.raises(NotFound) as raised:
        vemra_config.Config(directory / "absent")
    assert raised.value.status == 0x82010000
    assert raised.value.status_name == "CFG_NOT_FOUND"
    assert raised.value.entry == "createWithContext"
    assert raised.value.message == ""


def test_a_directory_that_is_a_file_fails_with_the_library_text_in_utf8(directory):
    plain = directory / "Käse.txt"
    plain.write_text("not a directory")
    with pytest.raises(Failed) as raised:
        vemra_config.Config(plain)
    assert raised.value.status == 0x80000000
    report = raised.value.report
    assert "Käse.txt" in report and report.startswith("DLLInterface $Revision: 1.2 $ 70: ")
    assert raised.value.message == report
    # The text says what failed, with the library's reason but not its unit, revision and line.
    reason = report[len("DLLInterface $Revision: 1.2 $ 70: "):]
    assert str(raised.value) == f"cannot open the configuration directory {plain}: {reason}"


def test_a_key_the_library_refuses_carries_its_report(cfg):
    with pytest.raises(InvalidArgument) as raised:
        cfg.set("General//Language", "x")
    assert raised.value.entry == "setValue"
    assert raised.value.message, "the library's report text"


def test_a_section_without_a_file_refuses_writes_and_makes_no_file(directory):
    (directory / "Shared.xml").unlink()
    with vemra_config.Config(directory) as cfg:
        with pytest.raises((NotFound, Failed)):
            cfg.set("Server/Port", 1, section="shared")
        with pytest.raises(NotFound):
            cfg.children(section="shared")
        assert cfg.writable("General/Language")
    assert sorted(path.name for path in directory.glob("*.xml")) == ["Personal.Printing.xml", "Personal.xml"]


def test_a_report_of_one_call_never_reaches_the_next(cfg):
    with pytest.raises(InvalidArgument):
        cfg.set("General//Language", "x")
    # Not-found is never reported: its error must not carry the earlier text.
    with pytest.raises(NotFound) as raised:
        list(cfg.children("Nothing/Here"))
    assert raised.value.message == ""


CALLS_AFTER_CLOSE = [
    lambda c: c.get("General/Language"),
    lambda c: c.get_int("Editor/FontSize"),
    lambda c: c.get_text("General/Language"),
    lambda c: c.set("General/Language", "x"),
    lambda c: c.delete("General/Language"),
    lambda c: c.exists("General/Language"),
    lambda c: c.writable("General/Language"),
    lambda c: c.children("General"),
    lambda c: c.walk(),
    lambda c: c.batch(),
    lambda c: c.watch(),
]


@pytest.mark.parametrize("call", CALLS_AFTER_CLOSE)
def test_every_call_after_close_raises_invalid_argument(directory, call):
    config = vemra_config.Config(directory)
    config.close()
    config.close()
    assert config.closed
    with pytest.raises(InvalidArgument):
        call(config)


def test_walks_and_watches_outlive_their_config(directory):
    import gc

    config = vemra_config.Config(directory)
    walk = config.walk("Printing")
    first = next(walk)
    watch = config.watch()
    batch = config.batch()
    config.close()
    del config
    gc.collect()
    assert first.path == "Printing/Margins"
    assert [entry.path for entry in walk][:2] == ["Printing/Margins/Top", "Printing/Margins/Left"]
    assert watch.changes() == []
    assert watch.fileno() >= 0
    watch.close()
    with pytest.raises(InvalidArgument):
        watch.changes()
    with pytest.raises(InvalidArgument):
        batch.set("General/Language", "x").apply()


def run_as_nobody(directory: Path, code: str) -> subprocess.CompletedProcess:
    """Runs ``code`` in a Python child that dropped to user 65534 before importing anything."""
    prelude = (
        "import os, sys; os.setgid(65534); os.setuid(65534); "
        f"sys.path.insert(0, {str(Path(vemra_config.__file__).parents[1])!r}); import vemra_config; "
    )
    return subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True,
                          env=dict(os.environ), timeout=60)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to drop to another user")
def test_another_users_file_is_readable_but_not_writable(directory):
    for name in ("Personal.xml",):
        os.chmod(directory / name, 0o644)
    before = (directory / "Personal.xml").read_bytes()
    result = run_as_nobody(directory, f"""
cfg = vemra_config.Config({str(directory)!r})
print(cfg.get("General/Language"), cfg.writable("General/Language"))
try:
    cfg.set("General/Language", "fr-FR")
except vemra_config.ConfigError as error:
    print(type(error).__name__, bool(error.message))
""")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")
    assert lines[0] == "de-DE False"
    assert lines[1].split()[0] in ("Failed", "AccessDenied") and lines[1].split()[1] == "True"
    assert (directory / "Personal.xml").read_bytes() == before


def test_an_explicit_library_that_does_not_exist_fails_to_load(directory, monkeypatch):
    with pytest.raises(Failed) as raised:
        vemra_config.Config(directory, library=str(directory / "libnothing.so.1"))
    assert raised.value.entry == "dlopen"
    monkeypatch.setenv("VEMRA_CONFIG_LIBRARY", "/nowhere/libvemra_config.so.1")
    assert vemra_config.library_path() == "/nowhere/libvemra_config.so.1"
    assert vemra_config.library_path("/explicit.so") == "/explicit.so"
    monkeypatch.delenv("VEMRA_CONFIG_LIBRARY")
    assert vemra_config.library_path().endswith("libvemra_config.so.1")


def test_a_library_without_the_table_fails_to_load(directory):
    libc = "libc.so.6"
    with pytest.raises(Failed) as raised:
        vemra_config.Config(directory, library=libc)
    assert raised.value.entry == "dlsym"


ARGUMENTS = "DLLInterface $Revision: 1.2 $ 63: Error with arguments: "

# The call, what str() says after the directory's path, and the library's report.
MESSAGES = [
    (lambda c: c.set("Bad<Name", 1),
     'cannot set "Bad<Name" in the personal section of {}: Illegal key path: \'Bad<Name\'',
     ARGUMENTS + "Illegal key path: 'Bad<Name'"),
    (lambda c: c.set("Server//Port", 1, section="shared"),
     'cannot set "Server//Port" in the shared section of {}: Illegal key path: \'Server//Port\'',
     ARGUMENTS + "Illegal key path: 'Server//Port'"),
    (lambda c: c.children("Printing/Nothing"),
     'cannot list "Printing/Nothing" in the personal section of {}: not found', ""),
    (lambda c: c.set("General/Size", 2**40),
     'cannot set "General/Size" in the personal section of {}: 1099511627776 does not fit a 32-bit integer', ""),
    (lambda c: c.get("General/Language", section=7),
     "cannot read \"General/Language\" in section 7 of {}: no section 7: 'personal' or 'shared'", ""),
    (lambda c: c.batch().set("A/B", 1).set("Bad<Name", 2).apply(),
     "cannot apply a batch of 2 changes to {}: Illegal key path: 'Bad<Name'",
     ARGUMENTS + "Illegal key path: 'Bad<Name'"),
    (lambda c: c["Nothing"], 'cannot read "Nothing" in the personal section of {}: no value', ""),
]


@pytest.mark.parametrize("call, message, report", MESSAGES, ids=[row[1].split(" in ")[0] for row in MESSAGES])
def test_errors_say_what_failed_with_the_key_and_the_reason(cfg, directory, call, message, report):
    with pytest.raises(ConfigError) as raised:
        call(cfg)
    assert str(raised.value) == message.format(directory)
    assert raised.value.report == report


def test_closed_objects_say_so(cfg, directory):
    watch = cfg.watch("Printing")
    watch.close()
    with pytest.raises(InvalidArgument) as raised:
        watch.changes()
    assert str(raised.value) == f'cannot read the changes of "Printing" in the personal section of {directory}: the watch is closed'
    cfg.close()
    with pytest.raises(InvalidArgument) as raised:
        cfg.set("General/Language", "x")
    assert str(raised.value) == f'cannot set "General/Language" in the personal section of {directory}: the configuration is closed'
    with pytest.raises(NotFound) as raised:
        vemra_config.Config(directory / "absent")
    assert str(raised.value) == f"cannot open the configuration directory {directory / 'absent'}: no such directory"
