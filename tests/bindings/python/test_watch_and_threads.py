"""Watches in the event loops a Python host uses, fed by other processes, and one Config
shared by threads."""

import asyncio
import selectors
import subprocess
import sys
import threading
from pathlib import Path

import vemra_config
from vemra_config import ChangeKind

WAIT = 20  # seconds; a limit for a hang, never a measure


def write_in_another_process(directory: Path, *changes: str) -> None:
    """Runs Config(directory).set(...) calls given as Python source in a child process."""
    code = (
        f"import sys; sys.path.insert(0, {str(Path(vemra_config.__file__).parents[1])!r}); "
        f"import vemra_config; cfg = vemra_config.Config({str(directory)!r}); "
        + "; ".join(changes)
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)


def drain_until(watch, wanted: int, wait) -> list:
    """Changes until ``wanted`` keys have been reported, waiting with ``wait`` in between."""
    seen = []
    for _ in range(100):
        seen += watch.changes()
        if len(seen) >= wanted:
            break
        assert wait(), "the descriptor never became readable"
    return seen


def test_select_sees_the_net_changes_of_another_process(cfg, directory):
    with cfg.watch("Printing") as watch:
        write_in_another_process(
            directory,
            'cfg.set("Printing/Margins/Top", 1)',
            'cfg.set("Printing/Margins/Top", 25)',
            'cfg.delete("Printing/Duplex")',
            'cfg.set("Printing/Colour", "Grün")',
            'cfg.set("General/Language", "fr-FR")',
        )
        import select

        changes = drain_until(watch, 3, lambda: select.select([watch], [], [], WAIT)[0])
        assert sorted((c.path, c.kind, c.text) for c in changes) == [
            ("Printing/Colour", ChangeKind.ADDED, "Grün"),
            ("Printing/Duplex", ChangeKind.REMOVED, None),
            ("Printing/Margins/Top", ChangeKind.CHANGED, "25"),
        ]
        assert watch.changes() == []


def test_selectors_and_the_watch_of_a_whole_section(cfg, directory):
    with cfg.watch(section="shared") as watch, selectors.DefaultSelector() as selector:
        selector.register(watch, selectors.EVENT_READ)
        write_in_another_process(directory, 'cfg.set("Server/Port", 1, section="shared")')
        changes = drain_until(watch, 1, lambda: selector.select(WAIT))
        assert [(c.section, c.path, c.text) for c in changes] == [(1, "Server/Port", "1")]


def test_asyncio_reader_reports_this_modules_own_change(cfg):
    async def main():
        loop = asyncio.get_running_loop()
        ready = asyncio.Event()
        with cfg.watch("Editor") as watch:
            loop.add_reader(watch.fileno(), ready.set)
            try:
                cfg.set("Editor/FontSize", 12)
                seen = []
                while not seen:
                    await asyncio.wait_for(ready.wait(), WAIT)
                    ready.clear()
                    seen += list(watch)
                return seen
            finally:
                loop.remove_reader(watch.fileno())

    changes = asyncio.run(main())
    assert [(c.path, c.kind, c.text) for c in changes] == [("Editor/FontSize", ChangeKind.CHANGED, "12")]


def test_wait_gives_nothing_when_nothing_changed(cfg):
    with cfg.watch("Printing") as watch:
        assert watch.wait(0) == []


def test_threads_sharing_one_config_are_serialised(cfg):
    failures = []

    def work(number: int) -> None:
        try:
            for round in range(100):
                cfg.set(f"Threads/T{number}", round)
                assert cfg.get(f"Threads/T{number}") == round
                list(cfg.children("Printing"))
        except BaseException as failure:  # noqa: B036 - reported below
            failures.append(failure)

    threads = [threading.Thread(target=work, args=(number,)) for number in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert [cfg.get(f"Threads/T{number}") for number in range(4)] == [99] * 4


def test_a_watch_drained_on_another_thread_keeps_errors_apart(cfg):
    stop = threading.Event()
    failures = []

    def drain(watch) -> None:
        try:
            while not stop.is_set():
                watch.wait(0.01)
        except BaseException as failure:  # noqa: B036 - reported below
            failures.append(failure)

    with cfg.watch("Printing") as watch:
        drainer = threading.Thread(target=drain, args=(watch,))
        drainer.start()
        try:
            for round in range(100):
                cfg.set("Printing/Margins/Top", round)
                try:
                    cfg.set("Printing//Bad", round)
                except vemra_config.InvalidArgument as error:
                    assert "Printing//Bad" in error.message
        finally:
            stop.set()
            drainer.join()
    assert failures == []


def test_async_for_gives_each_change_of_another_process_as_it_comes(cfg, directory):
    async def main():
        loop = asyncio.get_running_loop()
        seen = []
        with cfg.watch("Printing") as watch:
            writer = loop.run_in_executor(None, lambda: write_in_another_process(
                directory, 'cfg.set("Printing/Margins/Top", 31)', 'cfg.delete("Printing/Duplex")'))
            async for change in watch:
                seen.append((change.path, change.kind, change.text))
                if len(seen) == 2:
                    break
            await writer
        return sorted(seen)

    assert asyncio.run(asyncio.wait_for(main(), 3 * WAIT)) == [
        ("Printing/Duplex", ChangeKind.REMOVED, None),
        ("Printing/Margins/Top", ChangeKind.CHANGED, "31"),
    ]


def test_async_for_ends_when_the_watch_is_closed(cfg):
    async def main():
        with cfg.watch("Editor") as watch:
            cfg.set("Editor/FontSize", 13)
            async for change in watch:
                watch.close()
                return change.path, [change async for change in watch]

    assert asyncio.run(asyncio.wait_for(main(), WAIT)) == ("Editor/FontSize", [])
