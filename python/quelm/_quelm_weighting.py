"""The native entry of quelm.rake, ``rake_cells``: a module of its own, defined in the same
shared object as quelm._quelm_engine and loaded from that file, so that the process has
one native core (one task pool, one copy of each class) whichever module it uses first.
Importing this module puts the native module in its place in ``sys.modules``."""

import sys
from importlib.machinery import ExtensionFileLoader
from importlib.util import module_from_spec, spec_from_file_location

import quelm._quelm_engine as _quelm_engine


def _load() -> None:
    path = _quelm_engine.__file__
    loader = ExtensionFileLoader(__name__, path)
    found = spec_from_file_location(__name__, path, loader=loader)
    if found is None:
        raise ImportError(f"cannot load {__name__} from {path}")
    module = module_from_spec(found)
    loader.exec_module(module)
    sys.modules[__name__] = module


_load()
