"""The report of a weighting: the printed summary, the margins and diagnostics tables (to
pandas here), and the pictures written to PNG files (with matplotlib installed)."""

import pyarrow as pa

import quelm

survey = pa.table(
    {
        "region": ["north", "north", "north", "south", "south", "south", "south", "south"],
        "sex": ["f", "f", "m", "f", "m", "m", "m", "f"],
        "age": [1, 2, 2, 1, 1, 2, 2, 2],
    }
)
raked: quelm.Raked = quelm.rake(
    survey, {"sex": {"f": 0.5, "m": 0.5}, "age": {1: 0.4, 2: 0.6}}, by="region", max_cap=2.0
)
print(raked)

margins = raked.margins().to_pandas()
worst = margins.loc[margins["gap"].abs().idxmax()]
print(f"largest gap: {worst['region']} {worst['margin']}={worst['category']}: {worst['gap']:+.3f}")

diagnostics = raked.diagnostics()
for row in diagnostics.to_pylist():
    print(row["region"], row["status"], f"design effect {row['design_effect']:.2f}", f"trace {row['trace']}")

try:
    import matplotlib
except ImportError:
    pass
else:
    matplotlib.use("Agg")
    for kind in ("margins", "weights", "trace"):
        raked.plot(kind, by_group=True).savefig(f"report_{kind}.png", dpi=72)
