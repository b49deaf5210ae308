"""Raking design weights: the school sample of a stratified design, its inverse selection
probabilities as base weights, and population margins for two variables and one crossed
margin. quelm.rake adjusts the design weights (it does not replace them) and returns the
table in the frame type it was given."""

import pyarrow as pa

import quelm

sample = pa.table(
    {
        "stype": ["E", "E", "E", "M", "M", "H", "H", "E", "M", "H"],
        "region": ["north", "south", "south", "north", "south", "north", "south", "north", "north", "south"],
        "pw": [44.2, 44.2, 44.2, 15.1, 15.1, 20.4, 20.4, 44.2, 15.1, 20.4],
    }
)

raked: quelm.Raked = quelm.rake(
    sample,
    {
        "stype": {"E": 0.71, "M": 0.16, "H": 0.13},
        ("stype", "region"): {
            ("E", "north"): 0.36, ("E", "south"): 0.35,
            ("M", "north"): 0.09, ("M", "south"): 0.07,
            ("H", "north"): 0.06, ("H", "south"): 0.07,
        },
    },
    base_weight="pw",
    max_cap=3.0,
    convergence_threshold=1e-9,
)
print(raked)
print(raked.table)
result: quelm.RakeResult = raked.results if isinstance(raked.results, quelm.RakeResult) else next(iter(raked.results.values()))
print(result.efficiency)
