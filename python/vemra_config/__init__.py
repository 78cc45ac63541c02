"""Settings in a directory of XML files, through the vemra-config library.

    import vemra_config

    with vemra_config.Config("/etc/myapp/config") as cfg:
        top = cfg.get("Printing/Margins/Top", default=10)
        with cfg.batch() as batch:
            batch.set("Printing/Duplex", True).delete("Printing/Old")

The library is loaded with ctypes: the path given to Config(library=...), else
$VEMRA_CONFIG_LIBRARY, else the library installed beside the package, else the loader's name
libvemra_config.so.1.
"""

from ._config import Batch, Change, ChangeKind, Config, Entry, Reading, Section, Watch
from ._library import library_path
from ._version import __version__
from .errors import AccessDenied, ConfigError, Failed, InvalidArgument, NotFound

__all__ = [
    "AccessDenied",
    "Batch",
    "Change",
    "ChangeKind",
    "Config",
    "ConfigError",
    "Entry",
    "Failed",
    "InvalidArgument",
    "NotFound",
    "Reading",
    "Section",
    "Watch",
    "__version__",
    "library_path",
]
