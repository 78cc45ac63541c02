"""The library's records and its second entry table, declared once for ctypes.

Every entry of the table is declared in ``_ENTRIES``, in slot order, with its result and
argument types; every entry that returns a status goes through ``_errcheck``, which turns a
failure into the exception of its kind with the text the library reported for it.
"""

from __future__ import annotations

import ctypes
import importlib
import os
import threading
from ctypes import POINTER, c_char_p, c_int, c_int32, c_size_t, c_uint8, c_uint32, c_void_p
from typing import TYPE_CHECKING, Any, Callable, Dict, Optional, Tuple

from .errors import ConfigError, InvalidArgument, error_for

CFG_OK = 0x00000000
CFG_NO_MORE_CHILDREN = 0x02010000
CFG_NOT_FOUND = 0x82010000

ANY, INTEGER, TEXT, NO_VALUE = 0, 1, 2, 3
# Options of createWithOptions.
OPTION_WRITE_AS_READ = 0x1
OPTION_TRUSTED_WRITERS = 0x2
KEY_WRITABLE, KEY_EXISTS = 1, 2
CHANGE_SET, CHANGE_DELETE = 0, 1

TABLE_SYMBOL = "Vemra_Config_Module_V2"
SONAME = "libvemra_config.so.1"
LIBRARY_VARIABLE = "VEMRA_CONFIG_LIBRARY"


class ConfigKey(ctypes.Structure):
    _fields_ = [
        ("section", c_uint32),
        ("path", c_char_p),
        ("defaultText", c_char_p),
        ("defaultInteger", c_int32),
        # Kept as an address: nextChild hands out a copy that is released with free().
        ("contentText", c_void_p),
        ("valueType", c_int32),
    ]


class _ValueMember(ctypes.Union):
    _fields_ = [("integer", c_int32), ("text", c_char_p)]


class ConfigValue(ctypes.Structure):
    _anonymous_ = ("member",)
    _fields_ = [("type", c_int32), ("member", _ValueMember)]


class ConfigChange(ctypes.Structure):
    _fields_ = [("key", ConfigKey), ("value", ConfigValue), ("operation", c_int32)]


READING_INTEGER, READING_CANONICAL = 1, 2


class ConfigValueReading(ctypes.Structure):
    _fields_ = [
        ("valueType", c_int32),
        ("reading", c_int32),
        ("integer", c_int32),
        ("text", c_char_p),
    ]


class ConfigKeyChange(ctypes.Structure):
    _fields_ = [
        ("section", c_uint32),
        ("path", c_char_p),
        ("text", c_char_p),
        ("change", c_int32),
        ("valueType", c_int32),
    ]


ReportFunction = ctypes.CFUNCTYPE(None, c_void_p, c_uint32, c_char_p)
_Status = c_uint32
_Handle = c_void_p
_Out = POINTER(c_void_p)

# The table, in slot order: name, result type, argument types.
_ENTRIES: Tuple[Tuple[str, Any, Tuple[Any, ...]], ...] = (
    ("create", _Status, (c_char_p, c_void_p, _Out)),
    ("destroy", _Status, (_Handle,)),
    ("setValue", _Status, (_Handle, POINTER(ConfigKey), POINTER(ConfigValue))),
    ("deleteKey", _Status, (_Handle, POINTER(ConfigKey))),
    ("getValue", _Status, (_Handle, POINTER(ConfigKey), POINTER(ConfigValue))),
    ("freeValue", _Status, (c_void_p, POINTER(ConfigValue))),
    ("queryKey", _Status, (_Handle, POINTER(ConfigKey), POINTER(c_int32))),
    ("openChildren", _Status, (_Handle, POINTER(ConfigKey), _Out)),
    ("nextChild", _Status, (_Handle, POINTER(ConfigKey))),
    ("currentHasChildren", _Status, (_Handle, POINTER(c_uint8))),
    ("openCurrentChildren", _Status, (_Handle, _Out)),
    ("freeEntry", _Status, (c_void_p, POINTER(ConfigKey))),
    ("closeChildren", _Status, (_Handle,)),
    ("openSection", _Status, (_Handle, c_uint32, _Out)),
    ("applyChanges", _Status, (_Handle, POINTER(ConfigChange), c_size_t)),
    ("openWatch", _Status, (_Handle, POINTER(ConfigKey), _Out)),
    ("watchDescriptor", _Status, (_Handle, POINTER(c_int))),
    ("nextChange", _Status, (_Handle, POINTER(ConfigKeyChange))),
    ("freeChange", _Status, (c_void_p, POINTER(ConfigKeyChange))),
    ("closeWatch", _Status, (_Handle,)),
    ("createWithContext", _Status, (c_char_p, ReportFunction, c_void_p, _Out)),
    ("statusName", c_char_p, (_Status,)),
    ("version", c_char_p, ()),
    ("readValue", _Status, (_Handle, POINTER(ConfigKey), POINTER(ConfigValueReading))),
    ("freeReading", _Status, (c_void_p, POINTER(ConfigValueReading))),
    ("sectionFileName", c_char_p, (c_uint32,)),
    ("createSectionFile", _Status, (_Handle, c_uint32)),
    ("createWithOptions", _Status, (c_char_p, ReportFunction, c_void_p, c_uint32, _Out)),
)


class _Table(ctypes.Structure):
    _fields_ = [(name, c_void_p) for name, _, _ in _ENTRIES]


# The report texts of this thread: the library calls the report function on the caller's
# thread before the failing entry returns, and _errcheck takes the text right after.
_reports = threading.local()


def _receive(context: Optional[int], status: int, message: Optional[bytes]) -> None:
    try:
        _reports.last = (status, message.decode("utf-8", "replace") if message else "")
    except BaseException:  # noqa: B036 - nothing may escape into the library
        pass


# One report function for every module of the process: it lives as long as the package, so
# no iterator or watch can outlive it.
_REPORT = ReportFunction(_receive)


class Library:
    """A loaded library and its table; every entry is an attribute of the same name."""

    def __init__(self, path: str) -> None:
        self.path = path
        subject = f"cannot load the library {path}"
        try:
            self._dll = ctypes.CDLL(path)
        except OSError as failure:
            error = error_for("dlopen", 0x80000000, "CFG_FAILED", str(failure))
            error.subject = subject
            raise error from None
        try:
            table = _Table.in_dll(self._dll, TABLE_SYMBOL)
        except ValueError:
            error = error_for("dlsym", 0x80000000, "CFG_FAILED", f"{path} has no {TABLE_SYMBOL}")
            error.subject = subject
            raise error from None
        self._names: Dict[int, str] = {}
        for name, result, arguments in _ENTRIES:
            address = getattr(table, name)
            if not address:
                raise error_for("dlsym", 0x80000000, "CFG_FAILED", f"{TABLE_SYMBOL}.{name} is null")
            function = ctypes.CFUNCTYPE(result, *arguments)(address)
            if result is _Status:
                function.errcheck = self._errcheck  # type: ignore[assignment]
                self._names[id(function)] = name
            setattr(self, name, function)
        # What nextChild hands out in contentText is released with the C runtime's free().
        free = ctypes.CDLL(None).free
        free.argtypes = (c_void_p,)
        free.restype = None
        self.free: Callable[[Optional[int]], None] = free
        self.report_function = _REPORT

    if TYPE_CHECKING:
        # The entries, set from _ENTRIES in __init__.
        def __getattr__(self, name: str) -> Any: ...

    def status_name(self, status: int) -> str:
        """The name of a status code ("CFG_NOT_FOUND", ...)."""
        name: bytes = self.statusName(status)
        return name.decode("ascii", "replace")

    def library_version(self) -> str:
        """The library's version, "major.minor.patch"."""
        version: bytes = self.version()
        return version.decode("ascii", "replace")

    def _errcheck(self, status: int, function: Any, arguments: Tuple[Any, ...]) -> int:
        reported = getattr(_reports, "last", None)
        _reports.last = None
        if status & 0x80000000:
            report = reported[1] if reported is not None and reported[0] == status else ""
            raise error_for(self._names.get(id(function), "?"), status, self.status_name(status), report)
        return status


_loaded: Dict[str, Library] = {}
_loading = threading.Lock()


def _installed_library() -> Optional[str]:
    """The library recorded beside the package when it was installed, if any."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        recorded: Optional[str] = importlib.import_module(f"{__package__}._installed").LIBRARY
    except ImportError:
        recorded = None
    for candidate in ([os.path.join(here, recorded)] if recorded else []) + [os.path.join(here, SONAME)]:
        if os.path.exists(candidate):
            return os.path.normpath(candidate)
    return None


def library_path(explicit: Optional[str] = None) -> str:
    """Which library to load: ``explicit``, else $VEMRA_CONFIG_LIBRARY, else the library
    installed beside the package, else the loader's name libvemra_config.so.1."""
    return explicit or os.environ.get(LIBRARY_VARIABLE) or _installed_library() or SONAME


def load(explicit: Optional[str] = None) -> Library:
    """The library at ``library_path(explicit)``, loaded once per process."""
    path = library_path(explicit)
    with _loading:
        library = _loaded.get(path)
        if library is None:
            library = _loaded[path] = Library(path)
        return library


def encode(text: str, what: str) -> bytes:
    """``text`` as the NUL-terminated UTF-8 the library takes; refuses what it cannot be."""
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a str, not {type(text).__name__}")
    if "\0" in text:
        raise InvalidArgument(what, 0x83030000, "CFG_INVALID_ARGUMENT", reason=f"the {what} holds a NUL character")
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError as failure:
        raise InvalidArgument(what, 0x83030000, "CFG_INVALID_ARGUMENT", reason=f"the {what} is not Unicode text: {failure}") from None


def handle_of(out: c_void_p) -> int:
    """The handle an entry stored in ``out`` on success."""
    if not out.value:
        raise error_for("handle", 0x80000000, "CFG_FAILED", reason="the library gave a null handle")
    return out.value


def decode(text: Optional[bytes]) -> str:
    """A text the library handed out, as str."""
    if text is None:
        return ""
    try:
        return text.decode("utf-8")
    except UnicodeDecodeError as failure:
        raise error_for("decode", 0x80000000, "CFG_FAILED", reason=f"the library gave text that is not UTF-8: {failure}") from None


__all__ = ["ConfigError", "Library", "load", "library_path"]
