"""The exceptions raised for failed calls, one class per kind of status."""

from __future__ import annotations

import errno
import re
from typing import Optional

CFG_FAILED = 0x80000000
CFG_NOT_FOUND = 0x82010000
CFG_ACCESS_DENIED = 0x82020000
CFG_INVALID_ARGUMENT = 0x83030000
CFG_INVALID_VALUE = 0x84000000

# The library's unit, revision and line before the text of a report, and the prefix of the
# argument kind, which says no more than the status.
_REPORT_ORIGIN = re.compile(r"^\S+ \$Revision:[^$]*\$ \d+: (?:Error with arguments: )?")

_MEANINGS = {
    CFG_NOT_FOUND: "not found",
    CFG_ACCESS_DENIED: "access denied",
    CFG_INVALID_ARGUMENT: "refused",
    CFG_INVALID_VALUE: "refused",
}


def reason_of(report: str, status: int, status_name: str) -> str:
    """The reason a report gives, without the library's unit, revision and line; the status's
    meaning when there is no report."""
    if not report:
        return _MEANINGS.get(status, status_name)
    return _REPORT_ORIGIN.sub("", report, count=1)


class ConfigError(Exception):
    """A call of the library failed.

    ``str()`` says what failed, with the key, its section and the directory, and the reason:
    ``cannot set "A/B" in the personal section of /etc/app: Illegal key path: 'A/B<'``.
    ``entry`` names the entry of the table that failed (``"setValue"``), ``status`` is its
    status code and ``status_name`` the code's name, and ``report`` is the library's own
    report text: empty where the library reports nothing (the not-found kind, and the
    package's own refusals). ``message`` is ``report`` under its earlier name.
    """

    def __init__(self, entry: str, status: int, status_name: str, report: str = "",
                 *, subject: str = "", reason: Optional[str] = None) -> None:
        super().__init__(entry, status, status_name, report)
        self.entry = entry
        self.status = status
        self.status_name = status_name
        self.report = report
        #: What was being done: 'cannot set "A/B" in the personal section of /etc/app'.
        self.subject = subject
        #: Why it failed.
        self.reason = reason if reason is not None else reason_of(report, status, status_name)

    @property
    def message(self) -> str:
        return self.report

    def __str__(self) -> str:
        return f"{self.subject or self.entry}: {self.reason}"


class NotFound(ConfigError, KeyError):
    """The configuration directory, file or key does not exist."""

    # KeyError quotes its text; a ConfigError says it as it is.
    __str__ = ConfigError.__str__


class InvalidArgument(ConfigError, ValueError):
    """The call was refused: a key or value the library refuses, or a closed object."""


class AccessDenied(ConfigError, PermissionError):
    """Access to an element was refused."""

    # OSError's own constructor and text do not apply: the error is the library's.
    def __init__(self, entry: str, status: int, status_name: str, report: str = "",
                 *, subject: str = "", reason: Optional[str] = None) -> None:
        ConfigError.__init__(self, entry, status, status_name, report, subject=subject, reason=reason)
        self.errno = errno.EACCES
        self.strerror = self.reason
        self.filename = None

    __str__ = ConfigError.__str__


class Failed(ConfigError):
    """Any other failure: input/output, a lock time-out, a full disk, memory."""


_CLASSES = {
    CFG_NOT_FOUND: NotFound,
    CFG_ACCESS_DENIED: AccessDenied,
    CFG_INVALID_ARGUMENT: InvalidArgument,
    CFG_INVALID_VALUE: InvalidArgument,
}


def error_for(entry: str, status: int, status_name: str, report: str = "", *, reason: Optional[str] = None) -> ConfigError:
    """The exception for a failed ``status`` of ``entry``."""
    return _CLASSES.get(status, Failed)(entry, status, status_name, report, reason=reason)
