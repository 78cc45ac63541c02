"""Config, and the batches, entries and watches it hands out."""

from __future__ import annotations

import asyncio
import ctypes
import enum
import os
import select
import threading
from dataclasses import dataclass
from types import TracebackType
from typing import AsyncIterator, Iterator, List, Optional, Tuple, Type, Union

from . import _library as lib
from .errors import ConfigError, InvalidArgument, NotFound

Value = Union[int, str]


class Section(enum.IntEnum):
    """The two sections of a configuration directory."""

    PERSONAL = 0
    SHARED = 1


SectionLike = Union[Section, str, int]

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


def _section(section: SectionLike) -> int:
    if isinstance(section, str):
        try:
            return Section[section.upper()].value
        except KeyError:
            pass
    elif isinstance(section, int) and not isinstance(section, bool):
        try:
            return Section(section).value
        except ValueError:
            pass
    raise InvalidArgument("section", 0x83030000, "CFG_INVALID_ARGUMENT",
                          reason=f"no section {section!r}: 'personal' or 'shared'")


def _closed(entry: str, what: str) -> InvalidArgument:
    return InvalidArgument(entry, 0x83030000, "CFG_INVALID_ARGUMENT", reason=f"the {what} is closed")


def _describe(verb: str, directory: str, path: str = "", section: Optional[SectionLike] = None) -> str:
    """What a call was doing: 'cannot set "A/B" in the personal section of /etc/app'."""
    text = f"cannot {verb}"
    if section is None:
        where = ""
    elif isinstance(section, (Section, str)) and str(getattr(section, "name", section)).upper() in ("PERSONAL", "SHARED"):
        where = f"the {str(getattr(section, 'name', section)).lower()} section of {directory}"
    elif isinstance(section, int) and section in (0, 1):
        where = f"the {Section(section).name.lower()} section of {directory}"
    else:
        where = f"section {section!r} of {directory}"
    if path:
        return f'{text} "{path}" in {where or directory}'
    where = where or directory
    return f"{text} {where}" if where else text


class _Doing:
    """Gives the ConfigErrors raised inside it the subject of the call, unless they have one."""

    __slots__ = ("_verb", "_directory", "_path", "_section")

    def __init__(self, verb: str, directory: str, path: str = "", section: Optional[SectionLike] = None) -> None:
        self._verb = verb
        self._directory = directory
        self._path = path
        self._section = section

    def __enter__(self) -> None:
        return None

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        if isinstance(error, ConfigError) and not error.subject:
            error.subject = _describe(self._verb, self._directory,
                                      self._path if isinstance(self._path, str) else repr(self._path), self._section)


class _Key:
    """A key record over an encoded path, kept alive as long as the record is used."""

    def __init__(self, path: str, section: SectionLike, value_type: int = lib.ANY) -> None:
        self.path = lib.encode(path, "key path")
        self.record = lib.ConfigKey(section=_section(section), path=self.path, valueType=value_type)


def _value_record(value: Union[int, str, bool, None]) -> Tuple[lib.ConfigValue, Optional[bytes]]:
    """The value record for ``value`` and the text it points to."""
    if value is None:
        return lib.ConfigValue(type=lib.NO_VALUE), None
    if isinstance(value, bool):
        return lib.ConfigValue(type=lib.INTEGER, integer=int(value)), None
    if isinstance(value, int):
        if not _INT32_MIN <= value <= _INT32_MAX:
            raise InvalidArgument("value", 0x83030000, "CFG_INVALID_ARGUMENT",
                                  reason=f"{value} does not fit a 32-bit integer")
        return lib.ConfigValue(type=lib.INTEGER, integer=value), None
    if isinstance(value, str):
        text = lib.encode(value, "value")
        return lib.ConfigValue(type=lib.TEXT, text=text), text
    raise TypeError(f"a value is an int, a str, a bool or None, not {type(value).__name__}")


@dataclass(frozen=True)
class Reading:
    """A stored value with its integer reading, as the library gives them together: the one
    rule for what a value is."""

    #: The stored text; None for a key that exists without a value.
    text: Optional[str]
    #: The number the library reads from the text (an optional sign and decimal digits,
    #: saturated to 32 bits: "007" reads 7), when it reads one.
    integer: Optional[int]
    #: The text is the canonical form of ``integer`` ("42", not "007"): the value is that int.
    canonical: bool

    @property
    def value(self) -> Optional[Value]:
        """The int where the text is the canonical form of one, else the text; None for a key
        without a value."""
        if self.canonical:
            return self.integer
        return self.text


@dataclass(frozen=True)
class Entry:
    """One child as the library reports it."""

    #: The key path, to be passed back as the key of any call ("Printing/Margins").
    path: str
    #: The section of the file that holds the child.
    section: int
    #: The child's text content, when it has any.
    content: Optional[str]
    #: False when the child holds neither a value nor text.
    has_value: bool
    has_children: bool

    @property
    def name(self) -> str:
        """The last segment of the path."""
        return self.path.rsplit("/", 1)[-1]


class ChangeKind(enum.IntEnum):
    ADDED = 1
    CHANGED = 2
    REMOVED = 3


@dataclass(frozen=True)
class Change:
    """One changed key reported by a watch."""

    kind: ChangeKind
    section: int
    path: str
    #: The value now held, as stored; None when the key was removed or holds no value.
    text: Optional[str]


class _Iterator:
    """A library iterator; closed when the walk ends or is abandoned."""

    def __init__(self, library: lib.Library, lock: threading.RLock, handle: int) -> None:
        self._library = library
        self._lock = lock
        self._handle: Optional[int] = handle

    def close(self) -> None:
        with self._lock:
            if self._handle is not None:
                handle, self._handle = self._handle, None
                self._library.closeChildren(handle)

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def next(self, with_children: bool) -> Tuple[Optional[Entry], Optional["_Iterator"]]:
        """The next entry and, when asked for and it has children, an iterator over them."""
        library = self._library
        with self._lock:
            if self._handle is None:
                return None, None
            record = lib.ConfigKey(valueType=lib.ANY)
            if library.nextChild(self._handle, ctypes.byref(record)) == lib.CFG_NO_MORE_CHILDREN:
                return None, None
            try:
                path = lib.decode(record.path)
                content = lib.decode(ctypes.string_at(record.contentText)) if record.contentText else None
            finally:
                library.free(record.contentText)
                library.freeEntry(self._handle, ctypes.byref(record))
            flag = ctypes.c_uint8(0)
            library.currentHasChildren(self._handle, ctypes.byref(flag))
            children = None
            if flag.value and with_children:
                handle = ctypes.c_void_p()
                library.openCurrentChildren(self._handle, ctypes.byref(handle))
                children = _Iterator(library, self._lock, lib.handle_of(handle))
            entry = Entry(path, record.section, content, record.valueType != lib.NO_VALUE, bool(flag.value))
            return entry, children


def _entries(iterator: _Iterator) -> Iterator[Entry]:
    try:
        while True:
            entry, _ = iterator.next(False)
            if entry is None:
                return
            yield entry
    finally:
        iterator.close()


def _walk(iterator: _Iterator) -> Iterator[Entry]:
    try:
        while True:
            entry, children = iterator.next(True)
            if entry is None:
                return
            yield entry
            if children is not None:
                yield from _walk(children)
    finally:
        iterator.close()


class Watch:
    """A watch over a key's subtree, for ``select``, ``selectors`` and ``asyncio``.

    ``fileno()`` polls readable when something below the key may have changed; ``changes()``
    then gives every change since the last call, never blocking. Iterating a watch gives the
    same changes; ``async for`` over it gives every change as it comes, until the watch is
    closed.
    """

    def __init__(self, library: lib.Library, lock: threading.RLock, handle: int, subject: str) -> None:
        self._library = library
        self._lock = lock
        self._handle: Optional[int] = handle
        self._subject = subject

    def fileno(self) -> int:
        """The watch's descriptor; it belongs to the watch, never close it."""
        with self._lock, self._doing():
            descriptor = ctypes.c_int(-1)
            self._library.watchDescriptor(self._open("watchDescriptor"), ctypes.byref(descriptor))
            return descriptor.value

    def changes(self) -> List[Change]:
        """Every change since the last call, one per key, as the net difference."""
        library = self._library
        found: List[Change] = []
        with self._lock, self._doing():
            while True:
                record = lib.ConfigKeyChange()
                if library.nextChange(self._open("nextChange"), ctypes.byref(record)) == lib.CFG_NO_MORE_CHILDREN:
                    return found
                try:
                    text = None if record.text is None else lib.decode(record.text)
                    found.append(Change(ChangeKind(record.change), record.section, lib.decode(record.path), text))
                finally:
                    library.freeChange(self._handle, ctypes.byref(record))

    def wait(self, timeout: Optional[float] = None) -> List[Change]:
        """Waits up to ``timeout`` seconds (None: without limit) for the descriptor, then gives
        ``changes()``; an empty list when nothing came."""
        readable, _, _ = select.select([self], [], [], timeout)
        return self.changes() if readable else []

    def __iter__(self) -> Iterator[Change]:
        return iter(self.changes())

    def __aiter__(self) -> AsyncIterator[Change]:
        return self._arrivals()

    async def _arrivals(self) -> AsyncIterator[Change]:
        """Every change as it comes, waiting in the running event loop between them; ends when
        the watch is closed."""
        loop = asyncio.get_running_loop()
        while not self.closed:
            for change in self.changes():
                yield change
            if self.closed:
                return
            descriptor = self.fileno()
            ready: "asyncio.Future[None]" = loop.create_future()

            def wake() -> None:
                if not ready.done():
                    ready.set_result(None)

            loop.add_reader(descriptor, wake)
            try:
                await ready
            finally:
                loop.remove_reader(descriptor)

    def close(self) -> None:
        """Releases the watch and its descriptor."""
        with self._lock:
            if self._handle is not None:
                handle, self._handle = self._handle, None
                self._library.closeWatch(handle)

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        what = self._subject.replace("cannot watch ", "", 1)
        return f"<vemra_config.Watch of {what}{' closed' if self.closed else ''}>"

    def _open(self, entry: str) -> int:
        if self._handle is None:
            raise _closed(entry, "watch")
        return self._handle

    def _doing(self) -> _Doing:
        return _Doing("read the changes of " + self._subject.replace("cannot watch ", "", 1), "")


class Batch:
    """Changes collected and applied all or nothing (``applyChanges``): a reader sees all of a
    file's changes or none. As a context manager it applies on a normal exit and discards the
    changes when the block raises."""

    def __init__(self, config: "Config", section: SectionLike) -> None:
        self._config = config
        self._section = _section(section)
        self._changes: List[Tuple[_Key, lib.ConfigValue, Optional[bytes], int]] = []

    def set(self, path: str, value: Union[int, str, bool, None], section: Optional[SectionLike] = None) -> "Batch":
        """Adds a change storing ``value`` at ``path``, as ``Config.set`` takes it."""
        record, text = _value_record(value)
        self._changes.append((_Key(path, self._section if section is None else section), record, text, lib.CHANGE_SET))
        return self

    def delete(self, path: str, section: Optional[SectionLike] = None) -> "Batch":
        """Adds a change removing ``path`` with everything below it."""
        key = _Key(path, self._section if section is None else section)
        self._changes.append((key, lib.ConfigValue(type=lib.NO_VALUE), None, lib.CHANGE_DELETE))
        return self

    def __len__(self) -> int:
        return len(self._changes)

    def apply(self) -> None:
        """Applies every change, or none; the batch is empty afterwards when it succeeded."""
        array = (lib.ConfigChange * len(self._changes))()
        for slot, (key, value, _, operation) in zip(array, self._changes):
            slot.key = key.record
            slot.value = value
            slot.operation = operation
        config = self._config
        with config._lock, _Doing(f"apply a batch of {len(self._changes)} changes to", config.directory):
            config._library.applyChanges(config._open("applyChanges"), array, len(self._changes))
        self._changes.clear()

    def __enter__(self) -> "Batch":
        return self

    def __exit__(self, kind: object, *exception: object) -> None:
        if kind is None:
            self.apply()
        else:
            self._changes.clear()

    def __repr__(self) -> str:
        return f"<vemra_config.Batch of {len(self._changes)} changes to {self._config.directory}>"


KeyLike = Union[str, Tuple[SectionLike, str]]


def _item(key: KeyLike) -> Tuple[str, SectionLike]:
    """The path and section of ``cfg[key]``: a path of the personal section, or a (section,
    path) pair."""
    if isinstance(key, tuple) and len(key) == 2:
        return key[1], key[0]
    if isinstance(key, str):
        return key, Section.PERSONAL
    raise TypeError(f"a key is a path or a (section, path) pair, not {type(key).__name__}")


class Config:
    """A module over a configuration directory.

    ``directory`` is absolute, or relative to the working directory, as Python's own file names
    are ("" is the working directory itself); it is made absolute when the Config is made.
    ``library`` overrides which library is loaded (see ``library_path``). With
    ``trusted_writers``, for a directory written only through this library, a read of an
    unchanged file makes no system call and a change by another program is seen within 20 ms
    (CFG_OPTION_TRUSTED_WRITERS). Every failure raises a
    ``ConfigError`` subclass, whose text says what failed and why; reads of a missing key give
    their ``default``. One Config is safe to share between threads: its calls are serialised.

    ``cfg[path]`` reads a value (``KeyError`` when the key does not exist or holds no value),
    ``cfg[path] = value`` stores one, ``del cfg[path]`` deletes the key, and ``path in cfg``
    tells whether the key reads as a value or a key without one; ``cfg["shared", path]``
    names the shared section.
    """

    def __init__(self, directory: Union[str, "os.PathLike[str]"], *, library: Optional[str] = None,
                 trusted_writers: bool = False) -> None:
        self._library = lib.load(library)
        self._lock = threading.RLock()
        self._handle: Optional[int] = None
        self._directory = os.path.abspath(os.fspath(directory))
        path = lib.encode(self._directory, "directory")
        handle = ctypes.c_void_p()
        with _Doing("open the configuration directory", self._directory):
            try:
                if trusted_writers:
                    self._library.createWithOptions(path, self._library.report_function, None,
                                                    lib.OPTION_TRUSTED_WRITERS, ctypes.byref(handle))
                else:
                    self._library.createWithContext(path, self._library.report_function, None,
                                                    ctypes.byref(handle))
            except NotFound as missing:
                missing.reason = "no such directory"
                raise
        self._handle = lib.handle_of(handle)

    # -- lifetime

    def close(self) -> None:
        """Destroys the module; further calls raise InvalidArgument. Walks and watches that
        are open stay usable."""
        with self._lock:
            if self._handle is not None:
                handle, self._handle = self._handle, None
                self._library.destroy(handle)

    @property
    def closed(self) -> bool:
        return self._handle is None

    @property
    def directory(self) -> str:
        """The configuration directory, absolute."""
        return self._directory

    def __enter__(self) -> "Config":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_handle", None) is not None:
                self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        return f"<vemra_config.Config {self._directory!r}{' closed' if self.closed else ''}>"

    @property
    def version(self) -> str:
        """The library's version, "major.minor.patch"."""
        return self._library.library_version()

    # -- reading

    def get(self, path: str, default: Optional[Value] = None, *, section: SectionLike = Section.PERSONAL) -> Optional[Value]:
        """The stored value: an int where the stored text is the canonical form of a 32-bit
        integer ("42", "-7"; not "007" or "+1"), else the text; ``default`` when the key does
        not exist or holds no value."""
        found = self.reading(path, section=section)
        if found is None or found.text is None:
            return default
        return found.value

    def get_int(self, path: str, default: Optional[int] = None, *, section: SectionLike = Section.PERSONAL) -> Optional[int]:
        """The number, where the stored text is integer text as the library reads it (an
        optional sign and decimal digits, saturated to 32 bits); ``default`` when the key does
        not exist, holds no value or holds other text."""
        found = self.reading(path, section=section)
        if found is None or found.integer is None:
            return default
        return found.integer

    def get_text(self, path: str, default: Optional[str] = None, *, section: SectionLike = Section.PERSONAL) -> Optional[str]:
        """The stored text exactly as stored (integers too); ``default`` when the key does not
        exist or holds no value."""
        found = self.reading(path, section=section)
        if found is None or found.text is None:
            return default
        return found.text

    def reading(self, path: str, *, section: SectionLike = Section.PERSONAL) -> Optional[Reading]:
        """The stored text and its integer reading from one read; None when the key does not
        exist."""
        with _Doing("read", self._directory, path, section):
            key = _Key(path, section)
            out = lib.ConfigValueReading()
            library = self._library
            with self._lock:
                try:
                    library.readValue(self._open("readValue"), ctypes.byref(key.record), ctypes.byref(out))
                except NotFound:
                    return None
                try:
                    text = None if out.valueType == lib.NO_VALUE else lib.decode(out.text)
                finally:
                    library.freeReading(self._handle, ctypes.byref(out))
        integer = out.integer if out.reading & lib.READING_INTEGER else None
        return Reading(text, integer, bool(out.reading & lib.READING_CANONICAL))

    def exists(self, path: str, section: SectionLike = Section.PERSONAL) -> bool:
        """Whether the key's element exists."""
        return bool(self._query(path, section) & lib.KEY_EXISTS)

    def writable(self, path: str, section: SectionLike = Section.PERSONAL) -> bool:
        """Whether the key's file can be written."""
        return bool(self._query(path, section) & lib.KEY_WRITABLE)

    def children(self, path: str = "", section: SectionLike = Section.PERSONAL) -> Iterator[Entry]:
        """The children of ``path`` in document order; with an empty path, the top-level keys of
        the section. Raises NotFound at once when the key (or the section's file) does not
        exist."""
        return _entries(self._open_iterator(path, section))

    def walk(self, path: str = "", section: SectionLike = Section.PERSONAL) -> Iterator[Entry]:
        """Every key below ``path`` (the whole section for an empty path), depth first, each
        before its children."""
        return _walk(self._open_iterator(path, section))

    # -- writing

    def set(self, path: str, value: Union[int, str, bool, None], section: SectionLike = Section.PERSONAL) -> None:
        """Stores ``value`` at ``path`` and saves the file: an int of 32 bits, a bool as 0 or 1,
        a str, or None for a key without a value."""
        with _Doing("set", self._directory, path, section):
            record, _text = _value_record(value)
            key = _Key(path, section)
            with self._lock:
                self._library.setValue(self._open("setValue"), ctypes.byref(key.record), ctypes.byref(record))

    def delete(self, path: str, section: SectionLike = Section.PERSONAL) -> None:
        """Removes the key with everything below it and saves the file; a missing key is no
        error."""
        with _Doing("delete", self._directory, path, section):
            key = _Key(path, section)
            with self._lock:
                self._library.deleteKey(self._open("deleteKey"), ctypes.byref(key.record))

    def batch(self, section: SectionLike = Section.PERSONAL) -> Batch:
        """A batch of changes; keys given without a section go to ``section``."""
        with _Doing("start a batch of changes to", self._directory):
            self._open("applyChanges")
        return Batch(self, section)

    def watch(self, path: str = "", section: SectionLike = Section.PERSONAL) -> Watch:
        """A watch over the subtree of ``path`` (the whole section for an empty path)."""
        subject = _describe("watch", self._directory, path, section)
        with _Doing("watch", self._directory, path, section):
            key = _Key(path, section)
            with self._lock:
                handle = ctypes.c_void_p()
                self._library.openWatch(self._open("openWatch"), ctypes.byref(key.record), ctypes.byref(handle))
                return Watch(self._library, self._lock, lib.handle_of(handle), subject)

    # -- the mapping of values

    def __getitem__(self, key: KeyLike) -> Value:
        path, section = _item(key)
        value = self.get(path, _MISSING, section=section)
        if value is _MISSING:
            raise NotFound("readValue", lib.CFG_NOT_FOUND, "CFG_NOT_FOUND",
                           subject=_describe("read", self._directory, path, section),
                           reason="no value")
        return value  # type: ignore[return-value]

    def __setitem__(self, key: KeyLike, value: Union[int, str, bool, None]) -> None:
        path, section = _item(key)
        self.set(path, value, section)

    def __delitem__(self, key: KeyLike) -> None:
        path, section = _item(key)
        self.delete(path, section)

    def __contains__(self, key: object) -> bool:
        if not isinstance(key, (str, tuple)):
            return False
        path, section = _item(key)  # type: ignore[arg-type]
        return self.reading(path, section=section) is not None

    # -- below

    def _open(self, entry: str) -> int:
        if self._handle is None:
            raise _closed(entry, "configuration")
        return self._handle

    def _query(self, path: str, section: SectionLike) -> int:
        with _Doing("query", self._directory, path, section):
            key = _Key(path, section)
            flags = ctypes.c_int32(0)
            with self._lock:
                try:
                    self._library.queryKey(self._open("queryKey"), ctypes.byref(key.record), ctypes.byref(flags))
                except NotFound:
                    # A key whose file does not exist neither exists nor can be written.
                    return 0
            return flags.value

    def _open_iterator(self, path: str, section: SectionLike) -> _Iterator:
        handle = ctypes.c_void_p()
        with _Doing("list", self._directory, path, section):
            if path == "":
                number = _section(section)
                with self._lock:
                    self._library.openSection(self._open("openSection"), number, ctypes.byref(handle))
            else:
                key = _Key(path, section)
                with self._lock:
                    self._library.openChildren(self._open("openChildren"), ctypes.byref(key.record), ctypes.byref(handle))
        return _Iterator(self._library, self._lock, lib.handle_of(handle))


_MISSING: Value = object()  # type: ignore[assignment]
