"""The document-key rule and the key, id and name rules built on it."""

from __future__ import annotations

import pytest

from kestrune.storage.arango import ArangoClient

c = ArangoClient()  # the rules need no connection


@pytest.mark.parametrize(
    "raw, key",
    [
        ("src/app/main.py", "src_app_main_py"),
        ("my-repo__lib/util.ts", "my-repo__lib_util_ts"),
        ("_private", "e_private"),
        ("__init__.py", "e__init___py"),
        ("a" * 300, "a" * 254),
        ("_" + "a" * 300, "e_" + "a" * 252),
        ("caf\u00e9", "caf_"),
        ("\U0001f951x", "e_x"),  # one code point gives one "_", then the "e" is put before it
        ("", ""),
        ("src/a.py", "src_a_py"),
        ("src/a_py", "src_a_py"),
        ("a b\tc", "a_b_c"),
    ],
)
def test_key_rule(raw, key):
    assert c._sanitize_key(raw) == key


def test_key_builders():
    assert c._file_key("src/a.py", "demo") == "demo__src_a_py"
    assert c._file_key("src/a.py") == c._file_key("src/a.py", "") == "src_a_py"
    assert c._file_vertex_id("src/a.py", "demo") == "files/demo__src_a_py"
    assert c._symbol_key("Exec[2]", "demo") == "demo__symbol__Exec"
    assert c._symbol_key("os.path", None, "module") == "global__module__os_path"
    key = c._relationship_edge_key(
        repo="demo", file_path="src/a.py", line=12, from_entity="main", rel_type="calls",
        to_entity="parse_args",
    )
    assert key == "demo__src_a_py__12__main__calls__parse_args"
    key = c._relationship_edge_key(
        repo="", file_path="", line=12, from_entity="m", rel_type="calls", to_entity="p"
    )
    assert key.startswith("global__unknown__12__")
    with pytest.raises(TypeError):
        c._relationship_edge_key("demo", "f", 1, "a", "calls", "b")  # keyword-only


@pytest.mark.parametrize(
    "name, base",
    [
        ("Exec[0]", "Exec"),
        ("Exec[12]", "Exec"),
        ("Exec[]", "Exec[]"),
        ("Exec[a]", "Exec[a]"),
        ("list[int]", "list[int]"),
        ("a[1][2]", "a[1]"),
        ("  Exec[3] \u00a0", "Exec"),
        (None, ""),
    ],
)
def test_base_entity_name(name, base):
    assert c._base_entity_name(name) == base


@pytest.mark.parametrize(
    "value, absolute",
    [
        ("/usr/lib", True),
        (" /x", True),
        ("D:\\x", True),
        ("d:/x", True),
        ("D:x", False),
        ("src/a.py", False),
        ("", False),
        ("\\\\server\\share", False),
        (None, False),
    ],
)
def test_is_absolute_filesystem_path(value, absolute):
    assert c._is_absolute_filesystem_path(value) is absolute


def test_canonical_source_and_status():
    canon = c._canonical_relationship_from_entity
    assert canon(from_entity="main", rel_type="imports", file_path="src/a.py") == "src/a.py"
    assert canon(from_entity="main", rel_type="imports", file_path="") == "main"
    assert canon(from_entity="main", rel_type="calls", file_path="src/a.py") == "main"
    assert canon(from_entity="main", rel_type="Imports", file_path="src/a.py") == "main"
    assert (
        c._relationship_resolution_status("code_entity", "symbol", "calls")
        == "calls:code_entity_to_symbol"
    )


def test_coerce_doc():
    d = {"a": 1}
    assert c._coerce_doc(d) is d
    assert c._coerce_doc(None) is None
    assert c._coerce_doc([1]) is None
    assert c._coerce_doc("x") is None
