"""The benchmark runner, once at quick sizes against the test server.

Checks only that every workload ran and that each participant's figures
passed the runner's own correctness checks (row counts and checksums). No
timing is asserted. Peers that are not installed are reported as missing and
accepted here.
"""

import json
import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent
RUNNER = REPO_ROOT / "bench" / "run.py"
WORKLOADS = ["w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9"]
W2_TYPES = ["int2", "int4", "int8", "bool", "text", "float8", "numeric", "date",
            "timestamp", "timestamptz", "interval", "bytea", "int4[]", "text[]",
            "jsonb", "uuid", "inet", "int4range", "tstzrange", "hstore", "composite"]
# Workloads whose tolvar2 side may be n/a while query parameters are missing.
PARAMETER_WORKLOADS = {"w4", "w5"}
PEERS = ("asyncpg", "pg8000")
NO_FLOOR = {("w5", "execute_values"), ("w8", "tuple"), ("w8", "RealDictCursor"),
            ("w8", "DictCursor"), ("w8", "NamedTupleCursor"), ("w9", "sequential"),
            ("w9", "gather"), ("w9", "pool"), ("w9", "named_stream"), ("w9", "copy_to"),
            ("w9", "transaction")}


@pytest.fixture(scope="module")
def quick_run(dsn, tmp_path_factory):
    out = tmp_path_factory.mktemp("bench")
    res = subprocess.run(
        [sys.executable, str(RUNNER), "--quick", "--dsn", dsn, "--no-plot",
         "--out", str(out)],
        capture_output=True, text=True, timeout=900, cwd=REPO_ROOT,
    )
    report_file = out / "latest.json"
    assert report_file.exists(), f"no report (exit {res.returncode}):\n{res.stderr[-4000:]}"
    report = json.loads(report_file.read_text())
    return res, report, out


def test_runner_succeeds(quick_run):
    res, report, out = quick_run
    assert res.returncode == 0, res.stderr[-4000:]
    assert report["ok"] is True, report["failures"]
    assert report["failures"] == []
    assert report["meta"]["quick"] is True
    assert not (out / "per_type.png").exists()  # --no-plot


def test_every_workload_ran(quick_run):
    _res, report, _out = quick_run
    assert [w["key"] for w in report["workloads"]] == WORKLOADS
    w2 = next(w for w in report["workloads"] if w["key"] == "w2")
    assert [c["key"] for c in w2["cases"]] == W2_TYPES
    w6 = next(w for w in report["workloads"] if w["key"] == "w6")
    assert [c["key"] for c in w6["cases"]] == ["stream", "fetchall"]
    w5 = next(w for w in report["workloads"] if w["key"] == "w5")
    assert [c["key"] for c in w5["cases"]] == ["executemany", "execute_values"]
    w8 = next(w for w in report["workloads"] if w["key"] == "w8")
    assert [c["key"] for c in w8["cases"]] == ["tuple", "RealDictCursor", "DictCursor",
                                               "NamedTupleCursor"]
    row_types = [c["results"]["tolvar2"]["info"]["row_type"] for c in w8["cases"]]
    assert row_types == ["tuple", "RealDictRow", "DictRow", "Record"]
    for c in w8["cases"]:
        assert c["display"][0]["ratios"]["tolvar2/tuple"] is not None
    w7 = next(w for w in report["workloads"] if w["key"] == "w7")
    assert [c["key"] for c in w7["cases"]] == ["copy_from_memory", "copy_to_memory",
                                               "copy_from_file"]
    w9 = next(w for w in report["workloads"] if w["key"] == "w9")
    assert [c["key"] for c in w9["cases"]] == ["sequential", "gather", "pool",
                                               "named_stream", "copy_to", "transaction"]
    # 100 statements on one connection; 5 connections x 10 under gather, and
    # 5 tasks x 10 through the pool; 10,000 rows streamed; the W6 table
    # copied; 10 transactions of 10 statements.
    assert [c["expected"]["rows"] for c in w9["cases"]] == [100, 50, 50, 10_000, 50_000, 100]
    assert report["meta"]["w9_gather"] == [5, 10]
    for c in w9["cases"]:
        assert set(c["results"]) == {"tolvar2", "asyncpg"}


def _cases(report):
    for w in report["workloads"]:
        for c in w["cases"]:
            yield w, c


def test_tolvar2_and_floor_row_counts(quick_run):
    _res, report, _out = quick_run
    for w, c in _cases(report):
        expected_rows = c["expected"]["rows"]
        assert expected_rows > 0, (w["key"], c["key"])
        floor = c["results"].get("floor")
        if floor is not None:  # the cases of tolvar2 helpers have no floor
            assert floor["status"] == "ok", (w["key"], c["key"], floor["reason"])
            assert floor["rows"] == expected_rows, (w["key"], c["key"])
            assert len(floor["samples"]) == report["meta"]["reps"]
        else:
            assert (w["key"], c["key"]) in NO_FLOOR, (w["key"], c["key"])
        t2 = c["results"]["tolvar2"]
        if t2["status"] == "n/a":
            # Only allowed where tolvar2 says it cannot do it yet.
            assert w["key"] in PARAMETER_WORKLOADS, (w["key"], t2["reason"])
            assert ("NotSupportedError" in t2["reason"]
                    or "can't adapt" in t2["reason"]), t2["reason"]
            assert t2["samples"] == []
            continue
        assert t2["status"] == "ok", (w["key"], c["key"], t2["reason"])
        assert t2["rows"] == expected_rows, (w["key"], c["key"])
        assert len(t2["samples"]) == report["meta"]["reps"]
        assert t2["median_s"] > 0


def test_sizes_are_quick(quick_run):
    _res, report, _out = quick_run
    sizes = report["meta"]["sizes"]
    assert sizes == {"w1": 10_000, "w2": 2_000, "w3": 200, "w4": 200, "w5": 100,
                     "w6": 50_000, "w7": 10_000, "w9": 100, "w9_stream": 10_000,
                     "w9_tx": 10}
    w1 = report["workloads"][0]["cases"][0]
    assert w1["expected"]["rows"] == sizes["w1"]


def test_peers_ran_or_are_reported_missing(quick_run):
    _res, report, _out = quick_run
    missing = report["meta"]["missing"]
    for w, c in _cases(report):
        for p in PEERS:
            r = c["results"].get(p)
            if r is None:  # not a participant of this workload
                continue
            if p in missing:
                assert r["status"] == "missing", (w["key"], c["key"], p)
                continue
            # pg8000 has no server-side cursor to stream with.
            if r["status"] == "n/a":
                assert (p, w["key"], c["key"]) == ("pg8000", "w6", "stream"), r["reason"]
                continue
            assert r["status"] == "ok", (w["key"], c["key"], p, r["reason"])
            assert r["rows"] == c["expected"]["rows"], (w["key"], c["key"], p)


def test_copy_figures_are_checked_against_the_file(quick_run):
    _res, report, _out = quick_run
    w7 = next(w for w in report["workloads"] if w["key"] == "w7")
    for c in w7["cases"]:
        exp = c["expected"]
        assert exp["rows"] == 10_000 and exp["bytes"] > 10_000 * 40
        for p, r in c["results"].items():
            if r["status"] != "ok":
                continue
            info = r["info"]
            if c["key"] == "copy_to_memory":
                assert info["bytes"] == exp["bytes"], p
                if p != "floor":
                    assert info["md5"] == exp["out_md5"], p
            else:
                # What each COPY FROM left in the table is the file, row for row.
                assert (info["table_rows"], info["table_md5"]) == (exp["rows"], exp["md5"]), p
        if c["key"] == "copy_from_file":
            assert c["results"]["tolvar2"]["peak_rss_mib"] is not None


def test_report_tables_are_written(quick_run):
    res, report, out = quick_run
    md = (out / "latest.md").read_text()
    for w, c in _cases(report):
        for d in c["display"]:
            assert d["label"] in md
            assert d["label"] in res.stdout
