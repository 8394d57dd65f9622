"""Loading commits through the native core: requests, the cursor retry, date
conversion, the diff summary and the history of one file."""

from __future__ import annotations

import datetime as dt
import json
import logging

import pytest

from native_core.gitrepo import BASE_TS

UTC = dt.timezone.utc


def scans(native) -> list[dict]:
    return [json.loads(args[0]) for name, args, _ in native.calls if name == "scan_commits"]


def test_full_load_is_newest_first_and_sends_only_path_and_limit(processor, history, native, log_lines):
    repo, c, order = history
    commits = processor._load_commits(limit=100, since=None, since_sha="")
    assert [x["sha"] for x in commits] == [c[k] for k in order]
    assert scans(native) == [{"repo_path": str(repo.path), "limit": 100}]
    assert log_lines()[-1] == "Found 7 commits to process"
    by_sha = {x["sha"]: x for x in commits}
    assert "\ufffd" in by_sha[c["latin1"]]["message"]  # not UTF-8: replaced, not failed
    assert by_sha[c["nomail"]]["author_email"] == ""
    assert by_sha[c["root"]]["parent_shas"] == []
    assert len(by_sha[c["merge"]]["parent_shas"]) == 2


def test_cursor_loads_only_newer_commits_and_logs_eight_characters(processor, history, native, log_lines):
    _, c, _ = history
    commits = processor._load_commits(limit=100, since=None, since_sha=c["feature"])
    assert [x["sha"] for x in commits] == [c["nomail"], c["merge"], c["latin1"]]
    assert scans(native)[0]["since_sha"] == c["feature"]
    assert log_lines()[-1] == f"Incremental: 3 new commits since {c['feature'][:8]}"


@pytest.mark.parametrize(
    "cursor, native_scans",
    [
        ("HEAD", 1),  # not an object id: refused before the native core sees it
        ("abc123", 1),
        ("z" * 40, 1),
        ("../" * 14, 1),
        (12345, 1),
        ("0" * 40, 2),  # well-formed but unknown: the native core refuses it
    ],
)
def test_malformed_cursor_is_retried_once_without_it(processor, history, native, log_lines, cursor,
                                                     native_scans):
    repo, c, order = history
    commits = processor._load_commits(limit=5, since=None, since_sha=cursor)
    assert [x["sha"] for x in commits] == [c[k] for k in order[:5]]
    sent = scans(native)
    assert len(sent) == native_scans
    assert sent[-1] == {"repo_path": str(repo.path), "limit": 5}
    warnings = log_lines(logging.WARNING)
    assert len(warnings) == 1 and warnings[0].startswith(f"Malformed since_sha '{cursor}', retrying without cursor: ")
    assert log_lines()[-1] == f"Incremental: 5 new commits since {str(cursor)[:8]}"


def test_failing_retry_gives_no_commits_and_no_third_scan(processor, native, log_lines):
    # A limit the native core cannot read fails both scans with a ValueError.
    assert processor._load_commits(limit="many", since=None, since_sha="0" * 40) == []
    assert len(scans(native)) == 2
    assert log_lines(logging.ERROR)[-1].startswith("Git error on retry: ")


@pytest.mark.parametrize(
    "reply_kind, expected_log",
    [("missing-repo", "Git error: "), ("not-json", "Git error: ")],
)
def test_git_errors_give_no_commits(tmp_path, graph, native, log_lines, reply_kind, expected_log):
    from kestrune.git.commits import CommitProcessor

    if reply_kind == "missing-repo":
        processor = CommitProcessor(tmp_path / "nowhere", "x")
    else:
        processor = CommitProcessor(tmp_path, "x")
        native.replies["scan_commits"] = "{not json"
    assert processor._load_commits(limit=5, since=None, since_sha=None) == []
    assert log_lines(logging.ERROR)[-1].startswith(expected_log)


def test_reply_without_commits_key_is_an_empty_list(processor, native, log_lines):
    native.replies["scan_commits"] = "{}"
    assert processor._load_commits(limit=5, since=None, since_sha=None) == []
    assert log_lines()[-1] == "Found 0 commits to process"
    native.replies["scan_commits"] = "[]"
    with pytest.raises(TypeError):
        processor._load_commits(limit=5, since=None, since_sha=None)


def test_missing_capability_is_a_runtime_error(processor, native, monkeypatch):
    import kestrune.featuregate as featuregate

    monkeypatch.setattr(featuregate, "_cached_capabilities", set())
    with pytest.raises(RuntimeError, match="commit_history"):
        processor._load_commits(limit=5, since=None, since_sha=None)
    assert native.calls == []


@pytest.mark.parametrize(
    "since, expected",
    [
        (dt.datetime(2024, 1, 1, 12, tzinfo=UTC), 1704110400),
        (dt.datetime(2024, 1, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=2))), 1704110400 - 7200),
        (dt.datetime(2024, 1, 1, 12, 0, 0, 900000, tzinfo=UTC), 1704110400),
        (dt.datetime(1969, 12, 31, 23, 59, 59, 500000, tzinfo=UTC), 0),
    ],
)
def test_since_is_sent_as_whole_unix_seconds_truncated(processor, native, since, expected):
    processor._load_commits(limit=3, since=since, since_sha=None)
    assert scans(native)[0]["since_unix_ts"] == expected


def test_naive_since_counts_as_local_time(processor, native):
    naive = dt.datetime(2024, 1, 1, 12)
    processor._load_commits(limit=3, since=naive, since_sha=None)
    assert scans(native)[0]["since_unix_ts"] == int(naive.timestamp())


def test_since_selects_commits_after_the_moment(processor, history):
    _, c, _ = history
    since = dt.datetime.fromtimestamp(BASE_TS + 5 * 3600, UTC)  # the Latin-1 commit's time
    commits = processor._load_commits(limit=10, since=since, since_sha=None)
    assert [x["sha"] for x in commits] == [c["nomail"], c["merge"]]


def test_diff_summary_is_cut_and_failures_give_empty_text(processor, history, native, log_lines):
    _, c, _ = history
    full = processor._get_commit_diff({"sha": c["rename"]}, max_chars=None)
    assert "b.py => lib/b.py" in full
    assert processor._get_commit_diff({"sha": c["rename"]}, max_chars=10) == full[:10]
    assert processor._get_commit_diff({"sha": c["rename"]}) == full[:2000]
    calls = len(native.calls)
    for bad in [{"sha": c["rename"][:12]}, {"sha": "HEAD~1"}, {}, {"sha": "f" * 40}, {"sha": None}]:
        assert processor._get_commit_diff(bad) == ""
    assert len(native.calls) == calls + 1  # only the unknown full id reached the native core
    assert processor._get_commit_diff({"sha": c["rename"]}, max_chars="x") == ""
    assert log_lines(logging.DEBUG) == []


def test_file_history_follows_renames_with_entry_shape(processor, history):
    _, c, _ = history
    entries = processor.get_file_history("lib/b.py")
    assert [e["sha"] for e in entries] == [c["nomail"], c["rename"], c["root"]]
    assert list(entries[0]) == ["sha", "message", "author", "timestamp"]
    assert entries[0]["message"] == "Tweak b without an address"
    assert entries[0]["author"] == "No Mail"
    assert entries[-1]["timestamp"] == "2023-11-14T23:13:20+00:00"
    assert [e["sha"] for e in processor.get_file_history("a.py", limit=2)] == [c["latin1"], c["modify"]]
    assert processor.get_file_history("a.py", limit=2)[1]["message"] == "Modify a"


@pytest.mark.parametrize(
    "committed_date, timestamp",
    [
        (0, "1970-01-01T00:00:00+00:00"),
        (1_700_000_000, "2023-11-14T22:13:20+00:00"),
        (1_700_000_000.5, "2023-11-14T22:13:20.500000+00:00"),
    ],
)
def test_history_timestamps(processor, native, committed_date, timestamp):
    entry = {"sha": "a" * 40, "message": "  m\n", "author_name": "A", "committed_date": committed_date}
    native.replies["file_history"] = json.dumps([entry])
    assert processor.get_file_history("a.py") == [
        {"sha": "a" * 40, "message": "m", "author": "A", "timestamp": timestamp}
    ]


def test_file_history_errors(tmp_path, processor, native, graph, log_lines):
    from kestrune.git.commits import CommitProcessor

    missing = CommitProcessor(tmp_path / "nowhere", "x")
    assert missing.get_file_history("a.py") == []
    assert log_lines(logging.ERROR)[-1].startswith("Git error getting history for a.py: ")
    with pytest.raises(ValueError):
        processor.get_file_history("../outside.py")
    native.replies["file_history"] = "not json"
    with pytest.raises(ValueError):
        processor.get_file_history("a.py")
    native.replies["file_history"] = json.dumps([{"sha": "a" * 40}])
    with pytest.raises(KeyError):
        processor.get_file_history("a.py")
