"""The golden harness of the weighting layer: a fixed list of calls (cases.py), their recorded
outcomes (golden.json, written by record.py) and the test that compares the two
(tests/test_golden.py)."""
