"""The exceptions raised for failed calls, one class per kind of status."""

from __future__ import annotations

CFG_FAILED = 0x80000000
CFG_NOT_FOUND = 0x82010000
CFG_ACCESS_DENIED = 0x82020000
CFG_INVALID_ARGUMENT = 0x83030000
CFG_INVALID_VALUE = 0x84000000


class ConfigError(Exception):
    """A call of the library failed.

    ``entry`` names the entry of the table that failed (``"setValue"``), ``status`` is its
    status code and ``status_name`` the code's name, and ``message`` is the library's own
    report text: empty where the library reports nothing (the not-found kind).
    """

    def __init__(self, entry: str, status: int, status_name: str, message: str = "") -> None:
        super().__init__(f"{entry}: {message or status_name}")
        self.entry = entry
        self.status = status
        self.status_name = status_name
        self.message = message


class NotFound(ConfigError, LookupError):
    """The configuration directory, file or key does not exist."""


class InvalidArgument(ConfigError, ValueError):
    """The call was refused: a key or value the library refuses, or a closed object."""


class AccessDenied(ConfigError):
    """Access to an element was refused."""


class Failed(ConfigError):
    """Any other failure: input/output, a lock time-out, a full disk, memory."""


_CLASSES = {
    CFG_NOT_FOUND: NotFound,
    CFG_ACCESS_DENIED: AccessDenied,
    CFG_INVALID_ARGUMENT: InvalidArgument,
    CFG_INVALID_VALUE: InvalidArgument,
}


def error_for(entry: str, status: int, status_name: str, message: str = "") -> ConfigError:
    """The exception for a failed ``status`` of ``entry``."""
    return _CLASSES.get(status, Failed)(entry, status, status_name, message)
