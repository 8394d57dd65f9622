"""Cutting one source file into code entities and relationships.

Files of a language with a grammar (tree-sitter, grammars shipped by
tree-sitter-language-pack) and a definition table (`grammars`) are cut into
their functions, methods and classes, each under its own name; namespaces,
modules and impl blocks are containers whose names only qualify what they
hold. Import and call relationships are read where the grammar gives them.
Every other file is cut into line windows. An entity longer than ``max_lines``
lines is split into chunks named ``name[n]``.

Entity ids are UUIDs derived from the repository, the file, the qualified name,
the occurrence and the text, so an unchanged entity keeps its id (both stores
then overwrite it in place) and a changed one gets a new id.
"""

from __future__ import annotations

import hashlib
import re
import uuid
from dataclasses import dataclass, field
from typing import Any, Iterable

from kestrune.indexer import cfamily
from kestrune.indexer.grammars import GRAMMARS, Grammar

_ID_NAMESPACE = uuid.UUID("6f1d5c1e-4b8a-4f3e-9a57-2d0c9b7e8a41")
# Names the way files are cut: a change that cuts the same text differently
# takes the next number, and a catch-up index then cuts every file again.
CUT_VERSION = 3
_IDENT = re.compile(r"[A-Za-z_$][A-Za-z0-9_$]*")
_NAME_NODES = frozenset({
    "identifier", "type_identifier", "simple_identifier", "field_identifier",
    "property_identifier", "private_property_identifier", "constant", "name", "word",
})
# C and C++ declarators wrap the declared name: pointer -> function -> identifier.
_C_NAMES = frozenset({"identifier", "field_identifier", "type_identifier", "destructor_name",
                      "operator_name", "namespace_identifier"})

_parsers: dict[str, Any] = {}


def grammar_name(language: str, rel_path: str) -> str:
    """The grammar of a file: the language's own, "tsx" for .tsx files."""
    if language == "typescript" and rel_path.lower().endswith(".tsx"):
        return "tsx"
    return language


def parser_for(name: str):
    """A cached parser for the grammar, or None when the pack has no such grammar."""
    if name not in _parsers:
        try:
            from tree_sitter_language_pack import get_parser
            _parsers[name] = get_parser(name)
        except LookupError:
            _parsers[name] = None
    return _parsers[name]


@dataclass
class Piece:
    """One entity before it becomes a CodeEntity."""

    name: str
    qualified: str
    kind: str
    start_line: int  # 1-based, inclusive
    end_line: int
    text: str
    calls: list[tuple[str, int]] = field(default_factory=list)


@dataclass
class FileCut:
    """What a file was cut into."""

    pieces: list[Piece]
    imports: list[tuple[str, int]]  # (module, line)
    parsed: bool  # cut by a grammar, not into line windows
    # The language the file was parsed as, its label: a `.h` file that holds
    # C++ is cut by the C++ grammar and labelled "cpp". None: as given.
    language: str | None = None


def _text(node) -> str:
    return node.text.decode("utf-8", errors="replace") if node is not None else ""


def _base_name(node) -> str:
    """A type's name without its template or generic arguments."""
    names = _IDENT.findall(_text(node))
    return names[0] if names else ""


def _operator_name(node) -> str:
    """`operator+`, `operator bool`: the text from `operator` up to the parameters."""
    text = _text(node)
    at = text.find("operator")
    if at < 0:
        return ""
    head = text[at:].split("(", 1)[0]
    words = head.split()
    return words[0] + ("" if len(words) < 2 or not words[1][0].isalnum() else " ") + "".join(words[1:])


def _c_name(node) -> tuple[str, tuple[str, ...]]:
    """The declared name of a C/C++ declarator or type name, and the scope that
    qualifies it (`Box<T>::as` -> ("as", ("Box",)))."""
    scope: list[str] = []
    current = node
    for _ in range(32):
        if current is None:
            break
        kind = current.type
        if kind in _C_NAMES:
            return _text(current), tuple(scope)
        if kind == "qualified_identifier":
            outer = current.child_by_field_name("scope")
            if outer is not None:
                scope.append(_base_name(outer.child_by_field_name("name") or outer))
            current = current.child_by_field_name("name")
        elif kind in ("template_type", "template_function"):
            current = current.child_by_field_name("name")
        elif kind == "operator_cast":
            return _operator_name(current), tuple(scope)
        else:
            inner = current.child_by_field_name("declarator")
            if inner is None:  # parenthesized declarators name no field
                inner = next((c for c in current.named_children
                              if c.type not in ("parameter_list", "type_qualifier")), None)
            current = inner
    return "", tuple(scope)


def _name_of(node, g: Grammar) -> tuple[str, tuple[str, ...]]:
    """The name a definition node gives, and the scope its name carries."""
    if g.c_family:
        named = node.child_by_field_name("name")
        if named is not None:
            return _c_name(named)
        declarator = node.child_by_field_name("declarator")
        kind = node.child_by_field_name("type")
        if (declarator is not None and declarator.type == "parenthesized_declarator"
                and kind is not None and kind.type == "type_identifier"):
            # A constructor whose parameter type is a macro call,
            # `Impl(BOOST_RV_REF(Impl) moved)`, reads as a type and a declarator.
            return _text(kind), ()
        return _c_name(declarator)
    if "operator" in node.type:
        return _operator_name(node), ()
    named = node.child_by_field_name("name")
    if named is not None:
        name = _text(named)
        return ("~" + name if node.type == "destructor_declaration" else name), ()
    for child in node.named_children:
        if child.type in _NAME_NODES:
            return _text(child), ()
    return "", ()


def _callee(node, field_name: str) -> str:
    target = node.child_by_field_name(field_name) if field_name else (
        node.named_children[0] if node.named_child_count else None)
    names = _IDENT.findall(_text(target))
    return names[-1] if names else ""


@dataclass
class _Found:
    """A definition found among a container's children."""

    kind: str  # "function", "class" or "container"
    name: str
    scope: tuple[str, ...]
    start: Any  # first node of the span
    end: Any  # last node of the span
    body: Any  # the node whose calls are read, or whose children are walked
    method: bool = False  # a method whatever its container
    consumed: int = 0  # following siblings that belong to this definition


class _Walker:
    def __init__(self, grammar: Grammar, source: bytes, parsed: bytes) -> None:
        self.grammar = grammar
        self.source = source
        self.parsed = parsed  # what the parser read: `source` with macros masked
        self._found: list[tuple[int, int, Piece]] = []
        self.imports: list[tuple[str, int]] = []

    @property
    def pieces(self) -> list[Piece]:
        """The pieces in source order, an enclosing one before what it holds."""
        return [piece for _, _, piece in sorted(self._found, key=lambda f: (f[0], f[1]))]

    def add(self, found: _Found, owner: tuple[str, ...], in_class: bool) -> Piece:
        kind = found.kind
        if kind == "function" and (in_class or found.method or found.scope):
            kind = "method"
        start, end = self.masked_prefix(found.start.start_byte), found.end.end_byte
        text = self.source[start:end].decode("utf-8", errors="replace")
        qualified = ".".join(owner + found.scope + (found.name,))
        piece = Piece(found.name, qualified, kind, self.source.count(b"\n", 0, start) + 1,
                      found.end.end_point[0] + 1, text)
        self._found.append((start, -end, piece))
        return piece

    def masked_prefix(self, start: int) -> int:
        """Where a definition starts once the macros masked before it are its
        own: on its line (`GTEST_API_ bool Init()`) and whole lines above."""
        if self.parsed is self.source:
            return start
        line = self.source.rfind(b"\n", 0, start) + 1
        if self.parsed[line:start].strip():
            return start
        head = self.source[line:start]
        if head.strip():
            start = line + len(head) - len(head.lstrip())
        while line > 0:
            previous = self.source.rfind(b"\n", 0, line - 1) + 1
            text = self.source[previous:line]
            if not text.strip() or self.parsed[previous:line].strip():
                break
            start, line = previous + len(text) - len(text.lstrip()), previous
        return start

    def calls_in(self, node, piece: Piece) -> None:
        seen = set()
        stack = [node]
        while stack:
            current = stack.pop()
            field_name = self.grammar.calls.get(current.type)
            if field_name is not None:
                callee = _callee(current, field_name)
                if callee and callee != piece.name and callee not in seen:
                    seen.add(callee)
                    piece.calls.append((callee, current.start_point[0] + 1))
            stack.extend(reversed(current.named_children))

    def walk(self, root) -> None:
        # An explicit stack: generated code nests expressions deeper than
        # Python's recursion limit.
        stack = [(root, (), False)]
        while stack:
            node, owner, in_class = stack.pop()
            children = node.named_children
            later = []
            i = 0
            while i < len(children):
                child = children[i]
                i += 1
                if child.type in self.grammar.prefixes:
                    continue
                reader = self.grammar.imports.get(child.type)
                if reader is not None:
                    self.imports.extend((m, child.start_point[0] + 1) for m in reader(child) if m)
                    continue
                found = self.definition(child, children[i] if i < len(children) else None)
                if found is None:
                    later.append((child, owner, in_class))
                    continue
                j = i - 1
                i += found.consumed
                while j > 0 and children[j - 1].type in self.grammar.prefixes:
                    j -= 1
                    found.start = children[j]
                if found.kind == "container":
                    later.append((found.body, owner + found.scope, found.method))
                    continue
                piece = self.add(found, owner, in_class)
                if found.kind == "class":
                    later.append((found.body, owner + found.scope + (found.name,), True))
                else:
                    self.calls_in(found.body, piece)
            stack.extend(reversed(later))

    def definition(self, node, following) -> _Found | None:
        """The definition `node` makes, seen through wrappers and one-binding statements."""
        g = self.grammar
        target = node
        while target.type in g.wrappers:
            inner = target.child_by_field_name("definition")
            if inner is None:
                inner = target.child_by_field_name("declaration")
            if inner is None and target.named_child_count:
                inner = target.named_children[-1]
            if inner is None or inner.type in ("comment", "template_parameter_list"):
                return None
            target = inner
        if target.type in g.statements:
            held = [c for c in target.named_children if c.type in g.bindings or c.type in g.classes]
            if len(held) == 1:
                target = held[0]
        if g.c_family:
            return self.c_definition(node, target, following)
        return self.plain_definition(node, target)

    def plain_definition(self, span, target) -> _Found | None:
        g = self.grammar
        kind = target.type
        if kind in g.functions or kind in g.classes:
            name, scope = _name_of(target, g)
            if not name:
                return None
            method = kind in g.receivers
            if method:
                scope = scope + (self.receiver(target, g.receivers[kind]),)
            return _Found("function" if kind in g.functions else "class", name, scope, span, span, target, method)
        if kind in g.containers:
            field_name, methods = g.containers[kind]
            named = target.child_by_field_name(field_name) if field_name else None
            if kind == "impl_item":
                scope = (_base_name(named),) if named is not None else ()
            else:
                scope = tuple(p for p in re.split(r"::|\.|\\", _text(named).strip("\"'")) if p)
            return _Found("container", "", scope, span, span, target, methods)
        if kind in g.bindings:
            return self.binding(span, target)
        return None

    def receiver(self, node, field_name: str) -> str:
        receiver = node.child_by_field_name(field_name)
        for parameter in receiver.named_children if receiver is not None else ():
            kind = parameter.child_by_field_name("type")
            if kind is not None:
                return _base_name(kind)
        return ""

    def binding(self, span, target) -> _Found | None:
        """`const f = () => ...`, `exports.f = function`, `{f: function}`, `auto f = [](){}`."""
        name_field, value_field = self.grammar.bindings[target.type]
        value = target.child_by_field_name(value_field)
        if value is not None and value.type == "expression_list" and value.named_child_count == 1:
            value = value.named_children[0]  # Go: var f = func() {...}
        if value is None or value.type not in self.grammar.function_values:
            return None
        named = target.child_by_field_name(name_field)
        if named is None:
            return None
        scope: tuple[str, ...] = ()
        if named.type == "member_expression":  # a.b.c = function ...
            parts = _IDENT.findall(_text(named))
            if len(parts) >= 3 and parts[-2] == "prototype":
                scope = (parts[-3],)
            name = parts[-1] if parts else ""
        elif named.type in _NAME_NODES or named.type in ("string", "shorthand_property_identifier"):
            name = _text(named).strip("\"'`")
        else:
            return None
        if not name:
            return None
        return _Found("function", name, scope, span, span, value, bool(scope))

    def c_definition(self, span, target, following) -> _Found | None:
        kind = target.type
        if kind == "function_definition" and target.child_by_field_name("body") is None:
            return None  # `Box(const Box&) = delete;` declares, it does not define
        if kind == "function_definition" and target.child_by_field_name("type") is None:
            macro = self.macro_call(target.child_by_field_name("declarator"))
            if macro is not None:
                name = cfamily.macro_definition_name(*macro)
                return _Found("function", name, (), span, span, target)
        if kind == "expression_statement" and following is not None and following.type == "compound_statement":
            # `TEST_CASE("name") { ... }` parses as a call statement and a block.
            call = target.named_children[0] if target.named_child_count == 1 else None
            macro = self.macro_call(call) if call is not None and call.type == "call_expression" else None
            if macro is not None and not _text(target).rstrip().endswith(";"):
                name = cfamily.macro_definition_name(*macro)
                return _Found("function", name, (), span, following, following, consumed=1)
            return None
        if kind == "type_definition":  # typedef struct { ... } Name;
            inner = target.child_by_field_name("type")
            if inner is None or inner.type not in self.grammar.classes or inner.child_by_field_name("body") is None:
                return None
            name, scope = _name_of(inner, self.grammar)
            if not name:
                name, scope = _c_name(target.child_by_field_name("declarator"))
            return _Found("class", name, scope, span, span, inner.child_by_field_name("body")) if name else None
        if kind in self.grammar.classes and target.child_by_field_name("body") is None:
            return None  # a forward declaration or a use of the type
        found = self.plain_definition(span, target)
        if found is not None and found.kind == "class":
            found.body = target.child_by_field_name("body")
        return found

    @staticmethod
    def macro_call(node) -> tuple[str, Any] | None:
        """(macro, argument list) of `MACRO(args)` written where a definition starts."""
        if node is None:
            return None
        callee = node.child_by_field_name("declarator") or node.child_by_field_name("function")
        arguments = node.child_by_field_name("parameters") or node.child_by_field_name("arguments")
        if callee is None or arguments is None or callee.type != "identifier":
            return None
        macro = _text(callee)
        return (macro, arguments) if cfamily.IS_MACRO.match(macro) else None


def _line_windows(text: str, base: str, window: int) -> list[Piece]:
    lines = text.splitlines(keepends=True)
    pieces = []
    for start in range(0, len(lines), window):
        body = "".join(lines[start:start + window])
        if body.strip():
            pieces.append(Piece(base, base, "chunk", start + 1, min(start + window, len(lines)), body))
    return pieces


def _indent(line: str) -> int:
    return len(line) - len(line.lstrip(" \t"))


def _cut_points(lines: list[str], max_lines: int) -> list[int]:
    """Where the parts of an entity longer than ``max_lines`` start.

    Parts are of even size (a fixed cut would leave a tail of a line or two, a
    lone closing bracket, that ranks as a chunk of its own), each cut moved to
    the nearest line that starts a statement at the body's outer level after a
    blank line, so that no part begins inside a signature or an expression.
    """
    parts = -(-len(lines) // max_lines)
    size = -(-len(lines) // parts)
    even = list(range(0, len(lines), size))
    body = [_indent(line) for line in lines[1:] if line.strip()]
    outer = min(body, default=0)

    def starts_statement(i: int) -> bool:
        line = lines[i]
        return (bool(line.strip()) and not lines[i - 1].strip() and _indent(line) == outer
                and line.lstrip()[0] not in ")]}")

    starts = [0]
    for target in even[1:]:
        low, high = starts[-1] + size - size // 4, min(starts[-1] + max_lines, len(lines) - 1)
        good = [i for i in range(max(low, 1), high + 1) if starts_statement(i)]
        starts.append(min(good, key=lambda i: abs(i - target)) if good else target)
    bounds = starts + [len(lines)]
    if any(b - a > max_lines or b <= a for a, b in zip(bounds, bounds[1:])):
        return even
    return starts


def _split_long(pieces: Iterable[Piece], max_lines: int) -> list[Piece]:
    out: list[Piece] = []
    for piece in pieces:
        lines = piece.text.splitlines(keepends=True)
        if len(lines) <= max_lines:
            out.append(piece)
            continue
        starts = _cut_points(lines, max_lines)
        for n, (start, end) in enumerate(zip(starts, starts[1:] + [len(lines)])):
            part = "".join(lines[start:end])
            first = piece.start_line + start
            chunk = Piece(f"{piece.name}[{n}]", f"{piece.qualified}[{n}]", piece.kind, first,
                          first + end - start - 1, part)
            chunk.calls = [c for c in piece.calls if first <= c[1] <= chunk.end_line]
            out.append(chunk)
    return out


def _name_windows(pieces: list[Piece]) -> list[Piece]:
    if len(pieces) > 1:
        for n, piece in enumerate(pieces):
            piece.name = f"{piece.name}[{n}]"
            piece.qualified = f"{piece.qualified}[{n}]"
    return pieces


def _parsed_as(language: str, rel_path: str, source: bytes) -> str:
    """The language a file is parsed as: `.h` is C's extension, but C++
    projects use it too, and the C grammar reads a namespace as one function
    named after it."""
    if language == "c" and rel_path.lower().endswith(".h") and cfamily.is_cpp_header(source):
        return "cpp"
    return language


def _walked(name: str, grammar: Grammar, source: bytes) -> _Walker | None:
    parsed = source
    if grammar.c_family:
        parsed = cfamily.mask_macros(source, name == "cpp")
    parser = parser_for(name)
    if parser is None:
        return None
    walker = _Walker(grammar, source, parsed)
    walker.walk(parser.parse(parsed).root_node)
    return walker


def cut_file(text: str, rel_path: str, language: str, *, max_lines: int, window_lines: int) -> FileCut:
    """Cuts `text` into pieces; line windows when no grammar or table applies."""
    source = text.encode("utf-8", errors="replace")
    language = _parsed_as(language, rel_path, source)
    name = grammar_name(language, rel_path)
    grammar = GRAMMARS.get(name)
    base = rel_path.rsplit("/", 1)[-1]
    walker = _walked(name, grammar, source) if grammar is not None else None
    if walker is None:
        return FileCut(_name_windows(_line_windows(text, base, window_lines)), [], False, language)
    if not walker.pieces:
        pieces = _name_windows(_line_windows(text, base, window_lines))
    else:
        pieces = _split_long(walker.pieces, max_lines)
    return FileCut(pieces, walker.imports, True, language)


def entity_id(repo: str, rel_path: str, qualified: str, occurrence: int, text: str) -> str:
    digest = hashlib.sha1(text.encode("utf-8", errors="replace")).hexdigest()
    return str(uuid.uuid5(_ID_NAMESPACE, f"{repo}\0{rel_path}\0{qualified}\0{occurrence}\0{digest}"))


def entities_and_relationships(cut: FileCut, *, repo: str, rel_path: str, language: str,
                               indexed_at: str) -> tuple[list[dict], list[dict]]:
    """The CodeEntity records of a cut file and its relationship inputs,
    labelled with the language the file was parsed as."""
    language = cut.language or language
    entities: list[dict] = []
    relationships: list[dict] = []
    occurrences: dict[str, int] = {}
    for piece in cut.pieces:
        occurrence = occurrences.get(piece.qualified, 0)
        occurrences[piece.qualified] = occurrence + 1
        key = entity_id(repo, rel_path, piece.qualified, occurrence, piece.text)
        entities.append({
            "id": key,
            "name": piece.name,
            "type": piece.kind,
            "file": rel_path,
            "start_line": piece.start_line,
            "end_line": piece.end_line,
            "text": piece.text,
            "language": language,
            "repo": repo,
            "indexed_at": indexed_at,
        })
        for callee, line in piece.calls:
            # The caller is this very entity: its vertex needs no lookup.
            relationships.append({"from_entity": piece.name, "to_entity": callee, "type": "calls",
                                  "file": rel_path, "line": line, "from_vertex_id": f"code_entities/{key}"})
    for module, line in cut.imports:
        relationships.append({"from_entity": rel_path, "to_entity": module, "type": "imports",
                              "file": rel_path, "line": line})
    return entities, relationships


def sparse_text(entity: dict) -> str:
    """The text an entity's sparse vector is made of: the name of a
    definition as its name field (which the sparse weighting puts above the
    body), then its text. Line windows are named after their file, and a test
    written as a macro call after what it tests (`TEST(Strtod)`): neither is a
    definition of its name. The separator is always there, so that a text
    holding one of its own is never read as a name."""
    named = entity.get("type") != "chunk" and not (
        entity.get("language") in ("c", "cpp") and cfamily.is_test_definition(entity["text"]))
    return f"{entity['name'] if named else ''}\x1f{entity['text']}"


def dense_text(entity: dict) -> str:
    """The text an entity's dense vector is made of: its text, as the
    payload keeps it. One place names it, so that what is embedded can
    differ from what a search shows."""
    return entity["text"]
