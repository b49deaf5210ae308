"""quelm: survey weighting by raking (RIM weighting, iterative proportional fitting).

Tables go in and out through the Arrow PyCapsule interface, so pyarrow, polars, pandas,
DuckDB and other Arrow-aware libraries can feed the functions and read their results.

    raked = quelm.rake(frame, {"sex": {"f": 0.5, "m": 0.5}, "age": {1: 30, 2: 40, 3: 30}},
                       base_weight="design_weight")
    raked.table, raked.weights, raked.results

quelm.rake is the call for real work (design weights, frequency weights, crossed margins,
groups, the caller's frame type back); rim_rake, rim_rake_grouped and rim_rake_by_scheme
are the low-level layer. quelm.check(data, targets, ...) (or raked.check()) lists what
stands in the way of a weighting: targets that do not fit the data, structural zeros, caps
that cannot be met, and why a run did not converge.

quelm.calibrate(data, totals, method=..., bounds=...) calibrates design weights to
population totals of categories and of numeric columns (linear, raking or logit distance,
bounds on the adjustment factor, weights shared within clusters).

quelm.design(data, weights=, strata=, psu=, fpc=) describes a sample design (and its
.replicates(method) replicate weights); quelm.estimate(design, mean=, total=, proportion=,
ratio=, by=) gives estimates with standard errors, as R's survey package does.
quelm.rake and quelm.calibrate take a design in place of the data: the result keeps the
weighted design (its .estimate() accounts for the weighting; a replicate design's
replicates are each weighted by the same call).

quelm.duckdb.rake rakes files larger than memory through DuckDB (docs/beyond_one_machine.md).

The guide is docs/guide.md, every error message is explained in docs/errors.md and the
command line (``quelm rake``) in docs/cli.md.
"""

from typing import TypeAlias

from quelm._calibrate import calibrate
from quelm._calibrated import Calibrated, CalibrationResult, Constraint
from quelm._call import RakeTargets
from quelm._design import Design, ReplicateDesign, design
from quelm._doctor import Finding, check
from quelm._estimate import estimate
from quelm._errors import InternalError
from quelm._rake import rake
from quelm._raked import CapChoice, Raked
from quelm._quelm_engine import (
    RakeResult,
    _ArrowData,
    rim_rake,
    rim_rake_by_scheme,
    rim_rake_grouped,
)

# Read from the installed distribution on first use: importlib.metadata would add half of
# the package's import time to every script that never asks.
__version__: str

#: A category key of a targets mapping: an integer code (the engine functions truncate a
#: float toward zero; quelm.rake takes a float with an integral value only) or a text (the
#: text "1" is not the integer 1).
CategoryKey: TypeAlias = int | float | str
#: A targets mapping: column name -> category key -> share (for the engine functions
#: proportions, or percentages when the shares of a column sum to more than 1.5; quelm.rake
#: also reads counts of a population, see its targets_are).
Targets: TypeAlias = dict[str, dict[CategoryKey, float]]
#: A group value in the schemes and group_totals of rim_rake_by_scheme.
GroupKey: TypeAlias = int | float | str
#: The schemes of rim_rake_by_scheme: group value -> targets mapping.
Schemes: TypeAlias = dict[GroupKey, Targets]

# The engine paths import their engine only when they are used: quelm.duckdb, quelm.spark.
_ENGINE_MODULES = frozenset({"duckdb", "spark"})


def __getattr__(name: str) -> object:
    if name == "__version__":
        from quelm._version import installed_version

        version = installed_version()
        globals()["__version__"] = version
        return version
    if name in _ENGINE_MODULES:
        import importlib

        return importlib.import_module(f"quelm.{name}")
    raise AttributeError(f"module 'quelm' has no attribute {name!r}")


__all__ = [
    "Calibrated",
    "CalibrationResult",
    "CapChoice",
    "CategoryKey",
    "Finding",
    "GroupKey",
    "InternalError",
    "RakeResult",
    "RakeTargets",
    "Raked",
    "Schemes",
    "Targets",
    "Constraint",
    "Design",
    "ReplicateDesign",
    "__version__",
    "calibrate",
    "check",
    "design",
    "estimate",
    "rake",
    "rim_rake",
    "rim_rake_by_scheme",
    "rim_rake_grouped",
]
