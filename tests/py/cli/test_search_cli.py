"""`kestrune search`, `history` and `status` as a user meets them: what they
print, what narrows a search, and how they refuse a command line that cannot
work. Driven through the installed command, as test_cli does."""

from __future__ import annotations

import itertools
import json
import os
import re
import subprocess

import pytest

from test_cli import CALC, KESTRUNE, WORDS, env, git_repo, hits, kestrune, ok, on_terminal  # noqa: F401 - fixture

SHAPES = '''class Shape:
    """A plane figure that knows its area."""

    def area(self):
        """The area of the shape in square units."""
        raise NotImplementedError

    def perimeter(self):
        """The length of the boundary of the shape."""
        raise NotImplementedError
'''

GREETING_JS = '''function greetVisitor(name) {
  // Say hello to a visitor of the web page by name.
  return "hello " + name;
}
'''

TEST_CALC = '''def test_parse_duration_of_minutes():
    """Convert a human duration in minutes to seconds."""
    assert parse_duration("5m") == 300
'''


@pytest.fixture(scope="module")
def repos(env, tmp_path_factory):  # noqa: F811 - the fixture imported above
    """Two repositories with the same calc.py ("one", "two") and a mixed one ("mixed")."""
    base = tmp_path_factory.mktemp("repos")
    for name in ("one", "two"):
        ok(env, "index", str(git_repo(base / name, {"calc.py": CALC})), "--repo", name)
    mixed = git_repo(base / "mixed", {"src/calc.py": CALC, "src/shapes.py": SHAPES, "text/words.py": WORDS,
                                      "web/greet.js": GREETING_JS, "tests/test_calc.py": TEST_CALC,
                                      "src/calc_test.py": TEST_CALC})
    ok(env, "index", str(mixed), "--repo", "mixed")
    return {"one": base / "one", "two": base / "two", "mixed": mixed}


def head_lines(stdout: str) -> list[str]:
    """The first line of every hit (snippet lines are indented)."""
    return [line for line in stdout.splitlines() if line and not line.startswith(" ")]


@pytest.mark.parametrize("argv", [["search", "convert a duration into seconds"], ["status"],
                                  ["history", "{one}/calc.py"]])
def test_a_closed_pipe_ends_the_command_quietly(env, repos, argv):  # noqa: F811
    read_end, write_end = os.pipe()
    os.close(read_end)  # the reader has gone before anything is written, as after `| head -0`
    try:
        done = subprocess.run([KESTRUNE, *[a.format(**repos) for a in argv]], env=env, stdout=write_end,
                              stderr=subprocess.PIPE, text=True, timeout=600)
    finally:
        os.close(write_end)
    assert done.returncode == 0, done.stderr
    assert not [line for line in done.stderr.splitlines() if not line.startswith("score: ")], done.stderr


@pytest.mark.parametrize("argv", [["search", "convert a duration into seconds"], ["status"]])
def test_output_that_cannot_be_written_is_an_error(env, repos, argv):  # noqa: F811
    with open("/dev/full", "w") as full:  # every write fails: no space left
        done = subprocess.run([KESTRUNE, *argv], env=env, stdout=full, stderr=subprocess.PIPE, text=True,
                              timeout=600)
    assert done.returncode == 2, done.stderr
    assert "kestrune: error: [Errno 28] No space left on device" in done.stderr.splitlines(), done.stderr


def test_hits_name_their_repository_when_several_are_searched(env, repos):  # noqa: F811
    everywhere = head_lines(ok(env, "search", "convert a human duration into seconds", "-k", "20"))
    assert {line.split()[0] for line in everywhere if "parse_duration" in line} >= {"one", "two", "mixed"}
    assert all(re.match(r"\S+  \S+:\d+-\d+  ", line) for line in everywhere), everywhere
    one = head_lines(ok(env, "search", "convert a human duration into seconds", "--repo", "one"))
    assert one[0].startswith("calc.py:1-4  parse_duration  fused "), one
    # Hits that all come from one repository still name it: several were searched.
    only_mixed = head_lines(ok(env, "search", "convert a human duration into seconds", "--path", "src/**"))
    assert only_mixed and all(line.startswith("mixed  src/") for line in only_mixed), only_mixed


def test_the_score_says_what_it_is(env, repos):  # noqa: F811
    done = kestrune(env, "search", "convert a human duration into seconds", "--repo", "one")
    assert "score: fused rank score" in done.stderr
    done = kestrune(env, "search", "convert a human duration into seconds", "--repo", "one", "--type", "dense")
    assert "score: cosine similarity" in done.stderr
    assert head_lines(done.stdout)[0].split("  ")[2].startswith("similarity 0.")
    (first, *_) = hits(env, "convert a human duration into seconds", "one")
    assert first["score_kind"] == "fused"
    # Reranked hits show the reranker's score; --json keeps both, "score" being the fused one.
    argv = ["search", "convert a human duration into seconds", "--repo", "mixed", "--rerank"]
    done = kestrune(env, *argv)
    assert "score: reranker relevance score" in done.stderr
    reranked = [json.loads(line) for line in ok(env, *argv, "--json").splitlines()]
    assert reranked[0]["score_kind"] == "fused" and reranked[0]["score"] != reranked[0]["rerank_score"]
    assert [line.rsplit("  ", 1)[1] for line in head_lines(done.stdout)] == [
        f"rerank {h['rerank_score']:.4f}" for h in reranked]


@pytest.mark.parametrize("query, why", [
    ("xyzzyplugh", "the query's one word (xyzzyplugh) occurs nowhere in the index\n"),
    ("zorblat quuxified wibbling", "no query word occurs in the index and the best meaning similarity is 0."),
    # Names that are not there, though some of their words are ("area",
    # "visitor"): a search for a removed name, alone or in a question.
    ("renderAreaChart", "no name of the query (renderAreaChart) occurs in the index\n"),
    ("where is visitor_count_total set",
     "no name of the query (visitor_count_total) occurs in the index and the best meaning similarity is 0."),
])
def test_a_query_that_matches_nothing_has_no_hits_and_exit_code_1(env, repos, query, why):  # noqa: F811
    done = kestrune(env, "search", query, "--repo", "mixed")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith(f"no hits: {why}"), done.stderr


@pytest.mark.parametrize("query, repo, defined", [
    ("parse_duration", "mixed", "parse_duration"),
    ("parseDuration", "mixed", "parse_duration"),  # the name in another naming style
    ("PARSE_DURATION", "one", "parse_duration"),
    ("greetVisitor", "mixed", "greetVisitor"),
])
def test_a_name_that_occurs_is_found(env, repos, query, repo, defined):  # noqa: F811
    assert defined in [h["name"] for h in hits(env, query, repo)]


def test_nested_hits_show_once(env, repos):  # noqa: F811
    found = hits(env, "the area and the boundary length of a plane shape", "mixed")
    scores = [h["score"] for h in found]
    assert scores == sorted(scores, reverse=True), found  # a group keeps its best score
    spans = [(h["file"], h["start_line"], h["end_line"]) for h in found]
    for i, (file, start, end) in enumerate(spans):
        for other_file, other_start, other_end in spans[i + 1:]:
            nested = start <= other_start <= other_end <= end or other_start <= start <= end <= other_end
            assert not (file == other_file and nested), spans


@pytest.mark.parametrize("query, lines", [
    ("length of the boundary", ['  9: """The length of the boundary of the shape."""']),
    # The method's first line is as indented as in the file, relative to the next.
    ("perimeter boundary", ["  8: def perimeter(self):", '  9:     """The length of the boundary of the shape."""']),
])
def test_snippets_are_the_numbered_lines_that_match(env, repos, query, lines):  # noqa: F811
    out = ok(env, "search", query, "--repo", "mixed", "--path", "src/shapes.py").splitlines()
    assert out[0].startswith("src/shapes.py:8-10  perimeter  "), out
    snippet = list(itertools.takewhile(lambda line: line.startswith(" "), out[1:]))
    assert snippet == lines, out


@pytest.mark.parametrize("no_color, bold", [({}, True), ({"NO_COLOR": "1"}, False)])
def test_matches_are_bold_on_a_terminal_unless_no_color(env, repos, no_color, bold):  # noqa: F811
    code, shown = on_terminal(env, "search", "boundary", "--repo", "mixed", extra_env=no_color)
    assert code == 0, shown
    assert (b"\x1b[1mboundary\x1b[0m" in shown) is bold, shown
    assert (b"\x1b[1mthe\x1b[0m" in shown.lower()) is False  # stop words never


@pytest.mark.parametrize(
    "narrowing, files",
    [
        (["--path", "src/**"], {"src/calc.py", "src/calc_test.py"}),
        (["--path", "*.py", "--path", "!src"], {"tests/test_calc.py"}),
        (["--path", "!tests"], {"src/calc.py", "src/calc_test.py"}),
        (["--no-tests"], {"src/calc.py"}),
        (["--lang", "javascript"], set()),
        (["--lang", "Python", "--no-tests"], {"src/calc.py"}),
        (["--path", "nothing/**"], set()),
    ],
)
def test_path_language_and_test_narrowing(env, repos, narrowing, files):  # noqa: F811
    done = kestrune(env, "search", "parse a duration in minutes into seconds", "--repo", "mixed", "--json",
                    "-k", "50", *narrowing)
    found = {json.loads(line)["file"] for line in done.stdout.splitlines()}
    assert found & {"src/calc.py", "src/calc_test.py", "tests/test_calc.py"} == files
    if narrowing == ["--lang", "javascript"]:
        assert found <= {"web/greet.js"}
    assert done.returncode == (0 if found else 1)


def test_json_hits_leave_out_internal_fields(env, repos):  # noqa: F811
    for hit in hits(env, "convert a human duration into seconds", "mixed"):
        assert {"lock_token", "lock_owner_id", "sparse_profile"}.isdisjoint(hit)
        assert {"file", "start_line", "end_line", "name", "repo", "score"} <= set(hit)


@pytest.mark.parametrize(
    "argv, expected",
    [
        (["search", ""], "the query is empty"),
        (["search", "   "], "the query is empty"),
        (["search", "x", "-k", "0"], "argument -k: '0' is not a whole number from 1 to 1000"),
        (["search", "x", "-k", "-5"], "argument -k: '-5' is not a whole number"),
        (["search", "x", "-k", "ten"], "argument -k: 'ten' is not a whole number"),
        (["search", "x", "--lang", "python", "--lang", "klingon"],
         "--lang klingon: no indexed file is in that language (indexed: javascript, python)"),
        (["history", "{one}/calc.py", "--limit", "0"], "argument --limit: '0' is not a whole number"),
        (["history", "{one}/calc.py", "--limit", "-5"], "argument --limit: '-5' is not a whole number"),
        (["history", "{one}/calc.py", "--repo", "nosuch"], "no repository named 'nosuch' is indexed"),
        (["history", "{one}/nothing.py"], "does not exist"),
        (["history", "{one}"], "is the repository itself"),
        (["status", "--repo", "nosuch"], "no repository named 'nosuch' is indexed (indexed: "),
    ],
)
def test_a_command_line_that_cannot_work_is_one_line_and_exit_code_2(env, repos, argv, expected):  # noqa: F811
    done = kestrune(env, *[a.format(**repos) for a in argv])
    assert done.returncode == 2, (done.stdout, done.stderr)
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("kestrune"), done.stderr
    assert expected in lines[0], lines[0]
    assert done.stdout == ""


def test_a_model_of_another_size_than_the_index_is_named_as_the_cause(env, repos):  # noqa: F811
    done = kestrune(env, "search", "area of a plane figure",
                    extra_env={"KESTRUNE_LOCAL_EMBEDDING_MODEL": "hash-256"})
    assert done.returncode == 2 and done.stdout == ""
    [line] = done.stderr.splitlines()
    assert "expected dim: 384, got 256" in line and "embedding model of another size" in line, line


def test_history_of_a_folder_and_the_more_hint(env, repos):  # noqa: F811
    root = repos["mixed"]
    subprocess.run(["git", "-C", str(root), "-c", "user.name=t", "-c", "user.email=t@example.org", "commit",
                    "-q", "--allow-empty", "-m", "unrelated"], check=True)
    (root / "text" / "more.py").write_text("X = 1\n")
    subprocess.run(["git", "-C", str(root), "add", "."], check=True)
    subprocess.run(["git", "-C", str(root), "-c", "user.name=t", "-c", "user.email=t@example.org", "commit",
                    "-qm", "second version"], check=True)
    done = kestrune(env, "history", str(root / "text"), "--limit", "1")
    assert done.returncode == 0, done.stderr
    assert "second version" in done.stdout and "first version" not in done.stdout
    assert done.stderr == "more commits touch text: show more with --limit 10\n"
    assert "first version" in ok(env, "history", str(root / "text"), "--limit", "2")


def test_version(env):  # noqa: F811
    done = kestrune(env, "--version")
    assert done.returncode == 0 and re.fullmatch(r"kestrune \d+\.\d+\.\d+\S*\n", done.stdout), done


def test_control_characters_of_a_repository_reach_a_terminal_escaped(env, tmp_path):  # noqa: F811
    code = 'def bell_ring():\n    """Ring\x07 the \x1b]0;owned\x07 bell \u202e now."""\n    return 1\n'
    root = git_repo(tmp_path / "hostile", {"e\x1b[31mvil.py": code})
    ok(env, "index", str(root), "--repo", "hostile")
    status, shown = on_terminal(env, "search", "ring the bell now", "--repo", "hostile", extra_env={"NO_COLOR": "1"})
    assert status == 0, shown
    assert not [c for c in (b"\x1b", b"\x07", "\u202e".encode()) if c in shown], shown
    assert b"e\\x1b[31mvil.py:1-3  bell_ring  " in shown, shown
    assert b'Ring\\x07 the \\x1b]0;owned\\x07 bell \\u202e now.' in shown, shown
    # Into a pipe or a file, the text is as the repository holds it.
    piped = ok(env, "search", "ring the bell now", "--repo", "hostile")
    assert piped.startswith("e\x1b[31mvil.py:1-3  bell_ring  ") and "\x1b]0;owned\x07 bell \u202e" in piped, piped
