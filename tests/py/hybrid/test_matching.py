"""The no-match rule and the snippet words split words as the sparse
tokenizer does: runs of Unicode letters, digits and underscores."""

from __future__ import annotations

import pytest

from kestrune import cli_hits
from kestrune.search.matching import compound_names, no_match_reason, spellings, words

from hybrid.conftest import put_points

UNICODE = [{"id": 11, "text": "def berechne_größe(daten):\n    return ÄnderungsZähler(daten)", "file": "größe.py",
            "language": "python", "repo": "r1"}]


@pytest.mark.parametrize("text, expected", [
    ("berechne_größe", ["berechne_größe"]),
    ("wo wird berechne_größe aufgerufen", ["wo", "wird", "berechne_größe", "aufgerufen"]),
    ("ÄnderungsZähler()", ["ÄnderungsZähler"]),
    ("имя_файла и 数据", ["имя_файла", "и", "数据"]),
    ("x²+y", ["x²", "y"]),  # a superscript digit is a digit (Unicode N)
])
def test_words_are_unicode(text, expected):
    assert words(text) == expected


def test_names_and_query_words_keep_their_letters():
    assert compound_names("wo wird berechne_größe aufgerufen") == ["berechne_größe"]
    assert compound_names("ÄnderungsZähler") == ["ÄnderungsZähler"]
    # Lower-cased as the tokenizer lower-cases: ASCII letters only.
    assert spellings("ÄnderungsZähler") == ["Änderungszähler", "Änderungs_zähler"]
    assert cli_hits.query_words("Wo wird berechne_größe aufgerufen") == ["wo", "wird", "berechne_größe", "aufgerufen"]
    lines = cli_hits.snippet({"start_line": 1, "text": UNICODE[0]["text"]}, ["berechne_größe"], True, "")
    assert "\033[1mberechne_größe\033[0m" in lines[0]


@pytest.mark.parametrize("query, found", [
    ("berechne_größe", True),
    ("ÄnderungsZähler", True),
    ("änderungs_zähler", False),  # the tokenizer keeps Ä: another word
    ("berechne_kleinste", False),
])
async def test_a_unicode_name_that_exists_is_found(store, query, found):
    await put_points(store, UNICODE)
    reason = await no_match_reason(query, {"repo": "r1"})
    assert (reason is None) == found, reason
