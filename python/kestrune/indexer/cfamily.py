"""What the C and C++ grammars need beyond a definition table.

Tree-sitter parses C and C++ without running the preprocessor, so annotation
macros that expand to nothing or to attributes (`class GTEST_API_ Test`,
`void Reset() LOCKS_EXCLUDED(mu_) {`, `JSON_HEDLEY_NON_NULL(3) static bool f()`)
derail the parse: the class becomes a function named after the class, the macro
becomes the function's name and the signature is cut off. `mask_macros` blanks
such macros out of a copy of the source before parsing. Only spaces replace
them (newlines stay), so every byte offset and line of the copy is the one of
the original, and entity texts are still cut from the original.

Definitions written as a macro call (`TEST(Suite, Name) { ... }`) are named
after their arguments by `macro_definition_name`.
"""

from __future__ import annotations

import re

# An annotation macro: all capitals, digits and underscores, at least two
# characters, at least one letter (GTEST_API_, LOCKS_EXCLUDED, Q_OBJECT).
_MACRO = rb"(?:(?=[A-Z0-9_]*[A-Z])[A-Z_][A-Z0-9_]+\b)"

def _nested_parentheses(depth: int) -> bytes:
    inner = rb"[^()]*"
    for _ in range(depth):
        inner = rb"(?:[^()]|\(" + inner + rb"\))*"
    return rb"\(" + inner + rb"\)"


# Its argument list, with up to four levels of nested parentheses.
_ARGS = rb"(?:[ \t]*" + _nested_parentheses(4) + rb")?"
_MACROS = rb"(?:" + _MACRO + _ARGS + rb"[ \t\n]*)+"

# Between the class key and the class name: `class GTEST_API_ Test : public Base`.
_CLASS_HEAD = re.compile(
    rb"\b(?:class|struct|union|enum[ \t]+class|enum[ \t]+struct)[ \t]+(" + _MACROS + rb")"
    rb"(?!final\b)(?=[A-Za-z_])")

# After a declarator's parameter list and its qualifiers, before the body, the
# ';', an initializer list or `= 0`: `void Reset() const LOCKS_EXCLUDED(mu_) {`.
# A macro on a later line must be indented, so that a definition macro at the
# start of a line (`TEST(Suite, Name) {` after a line ending in `)`) is kept.
_TRAILING = re.compile(
    rb"\)(?:[ \t]*(?:(?:const|volatile|override|final|noexcept)\b|&&|&))*"
    rb"(?:[ \t]+|[ \t]*\n[ \t]+)(" + _MACROS + rb")"
    rb"(?=(?://[^\n]*\n|/\*(?:[^*]|\*(?!/))*\*/|[ \t\n])*(?:[{;=]|:(?!:)|override\b|final\b|const\b|noexcept\b|->))")

# Between a function's name and its parameters, where a macro keeps a name such
# as `max` from being expanded: `int_adapter max BOOST_PREVENT_MACRO_SUBSTITUTION ()`.
_BEFORE_PARAMETERS = re.compile(rb"(?<=[A-Za-z0-9_>])[ \t]+(" + _MACRO + rb")(?=[ \t]+\()")

# Before a declaration's type, after optional specifiers at the start of a line:
# `GTEST_API_ bool InitGoogleTest()`, `static JSON_HEDLEY_CONST int f()`.
_TYPE_WORDS = (rb"static|inline|extern|virtual|explicit|constexpr|consteval|friend|template|typename|"
               rb"const|volatile|void|bool|char|wchar_t|int|unsigned|signed|long|short|float|double|auto|"
               rb"class|struct|union|enum|typedef")
_LEADING = re.compile(
    rb"(?m)^[ \t]*(?:(?:static|inline|extern|virtual|explicit|constexpr)[ \t]+)*(" + _MACROS + rb")"
    rb"(?=(?:" + _TYPE_WORDS + rb")\b|std[ \t]*::)")

# A macro alone on its line, not opening a body on the next one:
# `NLOHMANN_BASIC_JSON_TPL_DECLARATION` before `class basic_json`, `Q_OBJECT`.
_ALONE = re.compile(rb"(?m)^[ \t]*(" + _MACRO + _ARGS + rb")[ \t]*$(?![ \t\n]*\{)")

# Exception-handling macros (`JSON_TRY {`, `} JSON_CATCH(...) {`): blanked,
# their blocks read as plain blocks.
_TRY_CATCH = re.compile(rb"\b((?:[A-Z0-9]+_)+(?:TRY|CATCH)\b" + _ARGS + rb")")

# An access specifier spelled as a macro (`JSON_PRIVATE_UNLESS_TESTED:`, C++ only:
# in C the same shape is a goto label).
_ACCESS = re.compile(rb"(?m)^[ \t]*(" + _MACRO + rb")[ \t]*:(?!:)")

# Definition macros of test and benchmark frameworks and what names their tests.
_SUITE_AND_NAME = frozenset({
    "TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "GTEST_TEST",
    "BENCHMARK_F", "BENCHMARK_DEFINE_F", "BENCHMARK_TEMPLATE_F", "BENCHMARK_TEMPLATE_DEFINE_F",
})
_NAMED_BY_STRING = frozenset({
    "TEST_CASE", "TEST_CASE_METHOD", "TEST_CASE_FIXTURE", "TEMPLATE_TEST_CASE", "SCENARIO",
})
# Definition macros that a masked region must never swallow.
_DEFINITION_MACROS = _SUITE_AND_NAME | _NAMED_BY_STRING

_CPP_MARKERS = re.compile(
    rb"(?m)^[ \t]*(?:namespace[ \t]+[A-Za-z_][\w:]*[ \t\n]*\{|template[ \t]*<|"
    rb"(?:public|protected|private)[ \t]*:|using[ \t]+namespace\b|"
    rb"class[ \t]+[A-Za-z_]\w*[^;(\n]*[{:][ \t]*$)")

IS_MACRO = re.compile(r"(?=[A-Z0-9_]*[A-Z])[A-Z_][A-Z0-9_]+\Z")


def _blank(buffer: bytearray, start: int, end: int) -> None:
    for i in range(start, end):
        if buffer[i] != 0x0A:
            buffer[i] = 0x20


def _is_definition_macro(text: bytes) -> bool:
    name = re.match(rb"[A-Za-z_0-9]+", text.lstrip())
    return name is not None and name.group().decode() in _DEFINITION_MACROS


def mask_macros(source: bytes, cpp: bool) -> bytes:
    """`source` with annotation macros blanked out, offsets and lines unchanged."""
    masked = bytearray(source)
    for pattern in (_CLASS_HEAD, _TRAILING, _LEADING, _ALONE, _TRY_CATCH, _BEFORE_PARAMETERS):
        for match in pattern.finditer(source):
            if not _is_definition_macro(match.group(1)):
                _blank(masked, match.start(1), match.end(1))
    if cpp:
        for match in _ACCESS.finditer(source):
            start, end = match.span(1)
            if end - start >= len(b"public"):
                _blank(masked, start, end)
                masked[start:start + len(b"public")] = b"public"
    return bytes(masked)


def is_cpp_header(source: bytes) -> bool:
    """Whether a `.h` file holds C++ rather than C."""
    return _CPP_MARKERS.search(source) is not None


def _argument_texts(arguments) -> list[str]:
    return [child.text.decode("utf-8", errors="replace").strip()
            for child in arguments.named_children if child.type != "comment"]


def _string_value(text: str) -> str | None:
    if len(text) >= 2 and text[0] == text[-1] == '"':
        return text[1:-1]
    return None


def macro_definition_name(macro: str, arguments) -> str:
    """The entity name of `macro(arguments) { ... }`.

    Tests are named as their framework names them: `TEST(Suite, Name)` is
    "Suite.Name" (the name test filters and reports use), `TEST_CASE("adds", ...)`
    is "adds". Other definition macros (`MATCHER(IsEven, "")`, `PHP_FUNCTION(strlen)`)
    are named by their first identifier argument.
    """
    texts = _argument_texts(arguments)
    identifiers = [t for t in texts if re.fullmatch(r"[A-Za-z_]\w*", t)]
    strings = [s for s in (_string_value(t) for t in texts) if s]
    if macro in _SUITE_AND_NAME and len(texts) >= 2 and texts[:2] == identifiers[:2]:
        return f"{texts[0]}.{texts[1]}"
    if macro in _NAMED_BY_STRING and strings:
        return strings[0]
    if identifiers:
        return identifiers[0]
    return strings[0] if strings else macro
