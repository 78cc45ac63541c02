"""Children, walks and batches."""

import gc

import pytest

import vemra_config
from vemra_config import InvalidArgument, NotFound


def test_children_give_each_child_in_document_order_with_its_traits(cfg):
    entries = list(cfg.children("Printing"))
    assert [(e.path, e.name) for e in entries] == [
        ("Printing/Margins", "Margins"),
        ("Printing/Duplex", "Duplex"),
        ("Printing/Paper size", "Paper size"),
    ]
    margins, duplex, paper = entries
    assert margins.has_children and not margins.has_value
    assert not duplex.has_children and not duplex.has_value
    assert paper.has_value and not paper.has_children
    assert {e.section for e in entries} == {0}


def test_text_content_of_a_child_is_reported_in_utf8(cfg):
    note = [e for e in cfg.children("General") if e.name == "Note"]
    assert note and note[0].content == "written by hand"
    cfg.set("General/Language", "x")  # the walk above is independent of later writes


def test_the_top_level_of_a_section_covers_its_further_files(cfg):
    assert [e.path for e in cfg.children()] == ["General", "Editor", "Printing"]
    assert [e.path for e in cfg.children(section="shared")] == ["Server"]


def test_walk_gives_every_key_depth_first(cfg):
    assert [e.path for e in cfg.walk("Printing")] == [
        "Printing/Margins",
        "Printing/Margins/Top",
        "Printing/Margins/Left",
        "Printing/Duplex",
        "Printing/Paper size",
    ]
    whole = [e.path for e in cfg.walk()]
    assert whole[0] == "General" and "Printing/Margins/Left" in whole and "Editor/ShowWhitespace" in whole


def test_entry_paths_are_keys(cfg):
    for entry in cfg.walk("Printing/Margins"):
        assert cfg.get(entry.path) in (20, 15)


def test_children_of_a_missing_key_raise_at_once(cfg):
    with pytest.raises(NotFound):
        cfg.children("Printing/Nothing")


def test_abandoned_walks_release_their_iterators(cfg):
    for _ in range(200):
        walk = cfg.walk()
        next(walk)
        del walk
    gc.collect()
    assert next(cfg.children("Printing")).path == "Printing/Margins"


def test_a_batch_applies_every_change_across_files(cfg, directory):
    with cfg.batch() as batch:
        batch.set("Printing/Margins/Top", 30).set("General/Language", "fr-FR")
        batch.delete("Editor/ShowWhitespace").set("Server/Port", 9000, section="shared")
    assert len(batch) == 0
    with vemra_config.Config(directory) as other:
        assert other.get("Printing/Margins/Top") == 30
        assert other.get("General/Language") == "fr-FR"
        assert not other.exists("Editor/ShowWhitespace")
        assert other.get("Server/Port", section="shared") == 9000


def test_one_refused_change_refuses_the_whole_batch(cfg, directory):
    from conftest import file_contents

    before = file_contents(directory)
    batch = cfg.batch().set("Printing/Margins/Top", 30).set("General//Bad", 1)
    with pytest.raises(InvalidArgument) as raised:
        batch.apply()
    assert raised.value.entry == "applyChanges"
    assert file_contents(directory) == before
    assert cfg.get("Printing/Margins/Top") == 20


def test_a_batch_whose_block_raises_writes_nothing(cfg, directory):
    from conftest import file_contents

    before = file_contents(directory)
    with pytest.raises(RuntimeError):
        with cfg.batch() as batch:
            batch.set("Printing/Margins/Top", 30)
            raise RuntimeError("the host changed its mind")
    assert file_contents(directory) == before


def test_an_empty_batch_does_nothing(cfg, directory):
    from conftest import file_contents

    before = file_contents(directory)
    cfg.batch().apply()
    assert file_contents(directory) == before
