"""The version of the installed quelm, read from the distribution's metadata on first use
(importlib.metadata costs half of the package's import time, so nothing reads it early)."""

from __future__ import annotations

import functools


@functools.cache
def installed_version() -> str:
    """The installed distribution's version; "0+unknown" for a source tree never installed."""
    from importlib import metadata

    try:
        return metadata.version("quelm")
    except metadata.PackageNotFoundError:
        return "0+unknown"
