"""Reading and writing values: what each reader gives for each kind of stored text, and what
a write stores."""

import os

import pytest

import vemra_config
from vemra_config import InvalidArgument, Section

MISSING = object()

# path, get(), get_int(), get_text(); MISSING where the reader gives its default.
READS = [
    ("General/Language", "de-DE", MISSING, "de-DE"),
    ("General/UserName", "Jürgen Weiß", MISSING, "Jürgen Weiß"),
    # Integer text that is not the canonical form of its number stays text for get().
    ("General/Padded", "007", 7, "007"),
    ("General/Signed", "+5", 5, "+5"),
    ("General/NegativeZero", "-0", 0, "-0"),
    ("General/Minimum", -2147483648, -2147483648, "-2147483648"),
    # The library saturates; get() keeps the text, which no int32 stands for.
    ("General/TooLarge", "2147483648", 2147483647, "2147483648"),
    ("General/Spaced", " 12", MISSING, " 12"),
    # An empty stored text is a value, not a missing key.
    ("General/Empty", "", MISSING, ""),
    ("Editor/FontSize", 11, 11, "11"),
    ("Editor/ShowWhitespace", MISSING, MISSING, MISSING),
    ("Editor/Missing", MISSING, MISSING, MISSING),
    ("Nowhere/Missing", MISSING, MISSING, MISSING),
    # The file is chosen by the path, the element may be a named value element.
    ("Printing/Margins/Top", 20, 20, "20"),
    ("Printing/Paper size", "A4", MISSING, "A4"),
]


@pytest.mark.parametrize("path, value, integer, text", READS, ids=[row[0] for row in READS])
def test_each_reader_gives_the_stored_value_or_the_default(cfg, path, value, integer, text):
    default = object()
    for reader, expected in ((cfg.get, value), (cfg.get_int, integer), (cfg.get_text, text)):
        got = reader(path, default=default)
        if expected is MISSING:
            assert got is default, reader.__name__
        else:
            assert got == expected and type(got) is type(expected), reader.__name__


def test_sections_are_told_apart(cfg):
    assert cfg.get("Server/Port", section="shared") == 8443
    assert cfg.get("Server/Port", section=Section.SHARED) == 8443
    assert cfg.get("Server/Port") is None


TEXTS = [
    "plain",
    "Grüße, 東京, 🙂",
    'markup <a href="x">&amp;</a>',
    "line one\nline two\ttabbed",
    "carriage\r\nreturn and \x7f",
    "  leading and trailing  ",
    "",
]


@pytest.mark.parametrize("text", TEXTS)
def test_a_text_reads_back_as_written_also_from_another_module(cfg, directory, text):
    cfg.set("General/Written", text)
    assert cfg.get_text("General/Written") == text
    with vemra_config.Config(directory) as other:
        assert other.get_text("General/Written") == text


@pytest.mark.parametrize(
    "value, stored",
    [(0, "0"), (-1, "-1"), (2**31 - 1, "2147483647"), (-(2**31), "-2147483648"), (True, "1"), (False, "0")],
)
def test_integers_and_bools_are_stored_as_decimal_text(cfg, value, stored):
    cfg.set("Editor/Number", value)
    assert cfg.get_text("Editor/Number") == stored
    assert cfg.get("Editor/Number") == int(value)


def test_non_ascii_key_paths_are_keys_like_any_other(cfg, directory):
    cfg.set("Grüße/Schlüssel", "Wert")
    with vemra_config.Config(directory) as other:
        assert other.get("Grüße/Schlüssel") == "Wert"
        assert "Grüße/Schlüssel" in [entry.path for entry in other.walk("Grüße")]


def test_none_creates_a_key_without_a_value(cfg):
    cfg.set("Editor/Flag/Deep", None)
    assert cfg.exists("Editor/Flag/Deep")
    assert cfg.get("Editor/Flag/Deep", default="none") == "none"


def test_delete_removes_the_subtree_and_a_missing_key_is_no_error(cfg):
    cfg.delete("Printing/Margins")
    assert not cfg.exists("Printing/Margins/Top")
    assert cfg.get("Printing/Margins/Top") is None
    cfg.delete("Printing/Margins")


def test_exists_and_writable(cfg):
    assert cfg.exists("Printing/Margins")
    assert not cfg.exists("Printing/Nothing")
    assert cfg.writable("Printing/Margins")
    assert not cfg.exists("Nothing/At/All", section=Section.SHARED)


REFUSED = [
    # What the package refuses before calling: a NUL would cut the text short in C.
    ("path with NUL", lambda c: c.set("General/Language\0Evil", "x"), InvalidArgument),
    ("value with NUL", lambda c: c.set("General/Language", "de\0evil"), InvalidArgument),
    ("lone surrogate", lambda c: c.set("General/Language", "\udc80"), InvalidArgument),
    ("integer too large", lambda c: c.set("General/Language", 2**31), InvalidArgument),
    ("integer too small", lambda c: c.set("General/Language", -(2**31) - 1), InvalidArgument),
    ("float", lambda c: c.set("General/Language", 1.5), TypeError),
    ("bytes", lambda c: c.set("General/Language", b"de"), TypeError),
    ("unknown section", lambda c: c.set("General/Language", "x", section="global"), InvalidArgument),
    ("section number", lambda c: c.set("General/Language", "x", section=5), InvalidArgument),
    ("bool section", lambda c: c.get("General/Language", section=True), InvalidArgument),
    ("bytes path", lambda c: c.get(b"General/Language"), TypeError),
    # What the library refuses.
    ("empty segment", lambda c: c.set("General//Language", "x"), InvalidArgument),
    ("not an element name", lambda c: c.set("General/1abc", "x"), InvalidArgument),
    ("control character", lambda c: c.set("General/Language", "de\x01"), InvalidArgument),
    ("escape character", lambda c: c.set("General/Language", "\x1b[31m"), InvalidArgument),
]


@pytest.mark.parametrize("call, error", [row[1:] for row in REFUSED], ids=[row[0] for row in REFUSED])
def test_refused_writes_raise_and_change_no_file(cfg, directory, call, error):
    from conftest import file_contents

    before = file_contents(directory)
    with pytest.raises(error):
        call(cfg)
    assert file_contents(directory) == before
    assert cfg.get("General/Language") == "de-DE"


def test_default_is_the_second_positional_argument_and_section_a_keyword(cfg):
    for reader, default in ((cfg.get, 5), (cfg.get_int, 5), (cfg.get_text, "x")):
        assert reader("Editor/Missing", default) == default, reader.__name__
        assert reader("Server/Port", default, section="shared") != default, reader.__name__
        with pytest.raises(TypeError):
            reader("Server/Port", default, "shared")


@pytest.mark.parametrize("path, reading", [
    ("General/Padded", vemra_config.Reading("007", 7, False)),
    ("General/TooLarge", vemra_config.Reading("2147483648", 2147483647, False)),
    ("Editor/FontSize", vemra_config.Reading("11", 11, True)),
    ("General/Spaced", vemra_config.Reading(" 12", None, False)),
    ("Editor/ShowWhitespace", vemra_config.Reading(None, None, False)),
    ("Editor/Missing", None),
])
def test_reading_gives_the_text_and_the_integer_reading_together(cfg, path, reading):
    assert cfg.reading(path) == reading


def test_a_config_trusting_its_writers_sees_every_save_of_another_module(directory):
    # Writable by no other user, so that the directory's generation page is trusted.
    os.chmod(directory, 0o755)
    with vemra_config.Config(directory, trusted_writers=True) as trusting:
        assert trusting.get_int("Editor/FontSize") == 11
        assert (directory / ".vemra-generations").exists()
        with vemra_config.Config(directory) as writer:
            for size in range(12, 20):
                writer.set("Editor/FontSize", size)
                assert trusting.get_int("Editor/FontSize") == size
