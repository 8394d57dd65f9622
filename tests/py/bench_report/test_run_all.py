"""How bench/run_all.py turns a benchmark's output lines into judged rows."""

import importlib.util
from pathlib import Path

import pytest

_PATH = Path(__file__).resolve().parents[3] / "bench" / "run_all.py"
_SPEC = importlib.util.spec_from_file_location("bench_run_all", _PATH)
run_all = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(run_all)


@pytest.mark.parametrize("line, ratio, target, verdict", [
    # The ratio is the last number before "target"; figures after the target are not it.
    ("hybrid server 2.05 ms / numpy 5.39 ms = 0.38x (target <= 2.0)", "0.38", "<= 2.0", "met"),
    (" 20000 points  upload 19017 points/s (target >= 20000); 25721 points/s of server time", "19017", ">= 20000",
     "MISSED"),
    ("dense recall@10 0.883 (target >= 0.95)", "0.883", ">= 0.95", "MISSED"),
    ("memory: RSS / raw JSON after the 10 full reads 1.48x (target <= 2x)", "1.48", "<= 2x", "met"),
    ("one query on one core: p50 5.23 ms, p99 26.6 ms  target < 20 ms", "26.6", "< 20", "MISSED"),
    # A ratio that is no number misses every bound.
    ("dense recall@10 nan (target >= 0.95)", "nan", ">= 0.95", "MISSED"),
    # Without a bound, the line's own verdict.
    ("history starts no server: met (target: met)", "-", "met", "met"),
    ("each file indexed once, rounds 3: NOT met (target: met)", "3", "met", "MISSED"),
    ("await, completes at once   245ns   147ns   1.66  target <= 1.2  SLOW", "1.66", "<= 1.2", "MISSED"),
    # Lines that cannot be judged as written.
    ("dense p50 0.52 ms (target <= 1.0), recall@10 0.883 (target >= 0.95)", "0.52", "<= 1.0", "?"),
    ("RSS 1.43x after loading, after each read 1.47x (targets <= 1.5x, <= 2x)", "1.47", "<= 1.5x, <= 2x", "?"),
    ("throughput 3.2 (target about 3)", "3.2", "about 3", "?"),
])
def test_a_line_stating_a_target_is_one_row(line, ratio, target, verdict):
    [(_, got_ratio, got_target, got_verdict)] = run_all.rows_of(line)
    assert (got_ratio, got_target, got_verdict) == (ratio, target, verdict)


@pytest.mark.parametrize("line", [
    "all targets met", "a target was missed", "targets: NOT met", "targets: met",
    "name            ours    peer   ratio  target",
    "dense p50 in ms 0.519 (bound from 100,000 points)",
])
def test_overall_verdicts_headers_and_plain_figures_are_no_rows(line):
    assert run_all.rows_of(line) == []
