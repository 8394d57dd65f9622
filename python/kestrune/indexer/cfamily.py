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
_MACRO = rb"(?<![\w$])(?=[A-Z0-9_]*[A-Z])[A-Z_][A-Z0-9_]+\b"


def _nested_parentheses(depth: int) -> bytes:
    inner = rb"[^()]*"
    for _ in range(depth):
        inner = rb"(?:[^()]|\(" + inner + rb"\))*"
    return rb"\(" + inner + rb"\)"


# One macro with its argument list (up to four levels of nested parentheses).
_TOKEN = re.compile(rb"(" + _MACRO + rb")([ \t]*" + _nested_parentheses(4) + rb")?")
# Macros side by side on one line (their arguments may span lines). Possessive,
# so that the scan stays linear: each run is read once and judged by what
# stands before and after it.
_RUN = re.compile(rb"(?:" + _TOKEN.pattern + rb"[ \t]*)++")
_CONTEXT = 400  # bytes of context read on either side of a run

# Before the run: the class key (`class GTEST_API_ Test : public Base`).
_AFTER_CLASS_KEY = re.compile(rb"\b(?:class|struct|union|enum[ \t]+class|enum[ \t]+struct)[ \t]+\Z")
# Before the run: a parameter list and its qualifiers, with the run on the same
# line or indented on a later one (`void Reset() const LOCKS_EXCLUDED(mu_) {`).
# A run at the start of a line is a new definition (`TEST(Suite, Name) {`).
_AFTER_PARAMETERS = re.compile(
    rb"\)(?:[ \t]*(?:(?:const|volatile|override|final|noexcept)\b|&&|&))*(?:[ \t]+|[ \t]*\n[ \t]+)\Z")
# After such a run: the body, ';', an initializer list, `= 0`, or more qualifiers.
_DECLARATOR_END = re.compile(
    rb"(?://[^\n]*\n|/\*(?:[^*]|\*(?!/))*\*/|\s)*(?:[{;=]|:(?!:)|override\b|final\b|const\b|noexcept\b|->)")
# Before the run: the start of a line and specifiers; after it, a type
# (`GTEST_API_ bool InitGoogleTest()`, `static JSON_HEDLEY_CONST int f()`).
_LINE_START = re.compile(rb"\n[ \t]*(?:(?:static|inline|extern|virtual|explicit|constexpr)[ \t]+)*\Z")
_TYPE_NEXT = re.compile(
    rb"(?:static|inline|extern|virtual|explicit|constexpr|consteval|friend|template|typename|const|volatile|"
    rb"void|bool|char|wchar_t|int|unsigned|signed|long|short|float|double|auto|class|struct|union|enum|"
    rb"typedef)\b|std[ \t]*::")
# After a run alone on its line: anything but a body opening on the next line
# (`NLOHMANN_BASIC_JSON_TPL_DECLARATION` before `class basic_json`, `Q_OBJECT`).
_LINE_END_NO_BODY = re.compile(rb"[ \t]*(?:\n|\Z)(?![ \t\n]*\{)")
# After a run alone on its line: an access specifier spelled as a macro
# (`JSON_PRIVATE_UNLESS_TESTED:`; C++ only, in C the same shape is a goto label).
_ACCESS_COLON = re.compile(rb"[ \t]*:(?!:)")
# Between a function's name and its parameters, where a macro keeps a name
# such as `max` from being expanded (`max BOOST_PREVENT_MACRO_SUBSTITUTION ()`).
_AFTER_NAME = re.compile(rb"[A-Za-z0-9_>][ \t]+\Z")
# Exception-handling macros (`JSON_TRY {`, `} JSON_CATCH(...) {`): their
# blocks read as plain blocks.
_TRY_CATCH = re.compile(rb"(?:[A-Z0-9]+_)+(?:TRY|CATCH)")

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
_TEST_DEFINITION = re.compile(r"\s*(" + "|".join(sorted(_DEFINITION_MACROS)) + r")\s*\(")

_CPP_MARKERS = re.compile(
    rb"(?m)^[ \t]*(?:namespace[ \t]+[A-Za-z_][\w:]*[ \t\n]*\{|template[ \t]*<|"
    rb"(?:public|protected|private)[ \t]*:|using[ \t]+namespace\b|"
    rb"class[ \t]+[A-Za-z_]\w*[^;(\n]*[{:][ \t]*$)")

IS_MACRO = re.compile(r"(?=[A-Z0-9_]*[A-Z])[A-Z_][A-Z0-9_]+\Z")


def _blank(buffer: bytearray, start: int, end: int) -> None:
    for i in range(start, end):
        if buffer[i] != 0x0A:
            buffer[i] = 0x20


def _masked_tokens(source: bytes, run: re.Match, cpp: bool) -> list[tuple[int, int, bytes]]:
    """(start, end, replacement) of the run's macros that are annotations: the
    replacement is written over the macro's start and spaces over the rest."""
    start, end = run.span()
    tokens = list(_TOKEN.finditer(source, start, end))
    if any(t.group(1).decode() in _DEFINITION_MACROS for t in tokens):
        return []
    # A leading newline stands for the start of the file.
    before = (b"\n" if start <= _CONTEXT else b"") + source[max(0, start - _CONTEXT):start]
    after = source[end:end + _CONTEXT]
    whole = [(*t.span(), b"") for t in tokens]
    if _AFTER_CLASS_KEY.search(before):
        # The class name may be the run's last word: `class API FOO {`.
        named_after = re.match(rb"(?!final\b)[A-Za-z_]", after) is not None
        return whole if named_after else whole[:-1]
    if _AFTER_PARAMETERS.search(before) and _DECLARATOR_END.match(after):
        return whole
    alone = len(tokens) == 1
    if _LINE_START.search(before):
        if _TYPE_NEXT.match(after) or (alone and _LINE_END_NO_BODY.match(after)):
            return whole
        if cpp and alone and tokens[0].group(2) is None and _ACCESS_COLON.match(after):
            return [(*tokens[0].span(), b"public")]
    if alone and tokens[0].group(2) and tokens[0].group(2)[:1] in b" \t" and _AFTER_NAME.search(before):
        return [(*tokens[0].span(1), b"")]
    return [(*t.span(), b"") for t in tokens if _TRY_CATCH.fullmatch(t.group(1))]


def mask_macros(source: bytes, cpp: bool) -> bytes:
    """`source` with annotation macros blanked out, offsets and lines unchanged."""
    masked = bytearray(source)
    for run in _RUN.finditer(source):
        for start, end, replacement in _masked_tokens(source, run, cpp):
            if len(replacement) > end - start:
                continue  # too short to hold it; left as it is
            _blank(masked, start, end)
            masked[start:start + len(replacement)] = replacement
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


def is_test_definition(text: str) -> bool:
    """Whether an entity's text is a test or benchmark written as a macro
    call (`TEST(Strtod) { ... }`): named after what it tests, not a
    definition of that name."""
    return _TEST_DEFINITION.match(text) is not None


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
