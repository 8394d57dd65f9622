"""Cutting one source file into code entities and relationships.

Files of a language with a grammar (tree-sitter, grammars shipped by
tree-sitter-language-pack) and a definition table below are cut into their
functions, methods and classes; import and call relationships are read where
the grammar gives them. Every other file is cut into line windows. An entity
longer than ``max_lines`` lines is split into chunks named ``name[n]``.

Entity ids are UUIDs derived from the repository, the file, the qualified name,
the occurrence and the text, so an unchanged entity keeps its id (both stores
then overwrite it in place) and a changed one gets a new id.
"""

from __future__ import annotations

import hashlib
import re
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable

_ID_NAMESPACE = uuid.UUID("6f1d5c1e-4b8a-4f3e-9a57-2d0c9b7e8a41")
_IDENT = re.compile(r"[A-Za-z_$][A-Za-z0-9_$]*")
_NAME_NODES = frozenset({
    "identifier", "type_identifier", "simple_identifier", "field_identifier",
    "property_identifier", "constant", "name", "word",
})


@dataclass(frozen=True)
class Grammar:
    """What one grammar calls its definitions, calls and imports."""

    functions: frozenset[str]
    classes: frozenset[str] = frozenset()
    # Containers that hold methods without being entities themselves (Rust impl).
    containers: frozenset[str] = frozenset()
    # Call node type -> the field naming the callee ("" for the first child).
    calls: dict[str, str] = field(default_factory=dict)
    imports: dict[str, Callable[[Any], list[str]]] = field(default_factory=dict)
    # Nodes whose range includes the definition they wrap (decorators).
    wrappers: frozenset[str] = frozenset()


def _text(node) -> str:
    return node.text.decode("utf-8", errors="replace") if node is not None else ""


def _unquote(text: str) -> str:
    return text.strip().strip("\"'`<>")


def _field_texts(field_name: str, unquote: bool = False) -> Callable[[Any], list[str]]:
    def read(node) -> list[str]:
        target = node.child_by_field_name(field_name)
        if target is None:
            return []
        text = _text(target)
        return [_unquote(text) if unquote else text.strip()]
    return read


def _python_imports(node) -> list[str]:
    if node.type == "import_from_statement":
        module = node.child_by_field_name("module_name")
        return [_text(module)] if module is not None else []
    out = []
    for child in node.named_children:
        if child.type == "dotted_name":
            out.append(_text(child))
        elif child.type == "aliased_import":
            out.append(_text(child.child_by_field_name("name")))
    return out


def _go_imports(node) -> list[str]:
    out = []
    stack = [node]
    while stack:
        current = stack.pop()
        if current.type == "import_spec":
            out.append(_unquote(_text(current.child_by_field_name("path"))))
        else:
            stack.extend(current.named_children)
    return sorted(out)


def _statement_imports(keyword: str) -> Callable[[Any], list[str]]:
    """`import a.b.C;`-like statements: the text between the keyword and ';'."""
    def read(node) -> list[str]:
        text = _text(node).strip().rstrip(";").strip()
        if text.startswith(keyword):
            text = text[len(keyword):].strip()
        if text.startswith("static "):
            text = text[len("static "):].strip()
        return [text] if text else []
    return read


_JS_LIKE = Grammar(
    functions=frozenset({"function_declaration", "generator_function_declaration", "method_definition"}),
    classes=frozenset({"class_declaration", "interface_declaration"}),
    calls={"call_expression": "function", "new_expression": "constructor"},
    imports={"import_statement": _field_texts("source", unquote=True)},
)

GRAMMARS: dict[str, Grammar] = {
    "python": Grammar(
        functions=frozenset({"function_definition"}),
        classes=frozenset({"class_definition"}),
        calls={"call": "function"},
        imports={"import_statement": _python_imports, "import_from_statement": _python_imports},
        wrappers=frozenset({"decorated_definition"}),
    ),
    "javascript": _JS_LIKE,
    "typescript": _JS_LIKE,
    "tsx": _JS_LIKE,
    "go": Grammar(
        functions=frozenset({"function_declaration", "method_declaration"}),
        classes=frozenset({"type_spec"}),
        calls={"call_expression": "function"},
        imports={"import_declaration": _go_imports},
    ),
    "rust": Grammar(
        functions=frozenset({"function_item"}),
        classes=frozenset({"struct_item", "enum_item", "trait_item"}),
        containers=frozenset({"impl_item"}),
        calls={"call_expression": "function", "macro_invocation": "macro"},
        imports={"use_declaration": _field_texts("argument")},
    ),
    "java": Grammar(
        functions=frozenset({"method_declaration", "constructor_declaration"}),
        classes=frozenset({"class_declaration", "interface_declaration", "enum_declaration"}),
        calls={"method_invocation": "name", "object_creation_expression": "type"},
        imports={"import_declaration": _statement_imports("import")},
    ),
    "c": Grammar(
        functions=frozenset({"function_definition"}),
        classes=frozenset({"struct_specifier"}),
        calls={"call_expression": "function"},
        imports={"preproc_include": _field_texts("path", unquote=True)},
    ),
    "cpp": Grammar(
        functions=frozenset({"function_definition"}),
        classes=frozenset({"class_specifier", "struct_specifier"}),
        calls={"call_expression": "function"},
        imports={"preproc_include": _field_texts("path", unquote=True)},
    ),
    "csharp": Grammar(
        functions=frozenset({"method_declaration", "constructor_declaration"}),
        classes=frozenset({"class_declaration", "interface_declaration", "struct_declaration"}),
        calls={"invocation_expression": "function"},
        imports={"using_directive": _statement_imports("using")},
    ),
    "ruby": Grammar(
        functions=frozenset({"method", "singleton_method"}),
        classes=frozenset({"class", "module"}),
        calls={"call": "method"},
    ),
    "php": Grammar(
        functions=frozenset({"function_definition", "method_declaration"}),
        classes=frozenset({"class_declaration", "interface_declaration", "trait_declaration"}),
        calls={"function_call_expression": "function", "member_call_expression": "name"},
    ),
    "kotlin": Grammar(
        functions=frozenset({"function_declaration"}),
        classes=frozenset({"class_declaration", "object_declaration"}),
        calls={"call_expression": ""},
        imports={"import_header": _statement_imports("import")},
    ),
}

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


def _name_of(node) -> str:
    named = node.child_by_field_name("name")
    if named is not None:
        return _text(named)
    current = node
    for _ in range(8):  # C declarators nest: pointer -> function -> identifier
        inner = current.child_by_field_name("declarator")
        if inner is None:
            break
        current = inner
        if current.type in _NAME_NODES or current.type in ("qualified_identifier", "destructor_name"):
            return _text(current)
    for child in current.named_children:
        if child.type in _NAME_NODES:
            return _text(child)
    return ""


def _callee(node, field_name: str) -> str:
    target = node.child_by_field_name(field_name) if field_name else (
        node.named_children[0] if node.named_child_count else None)
    names = _IDENT.findall(_text(target))
    return names[-1] if names else ""


class _Walker:
    def __init__(self, grammar: Grammar, source: bytes) -> None:
        self.grammar = grammar
        self.source = source
        self.pieces: list[Piece] = []
        self.imports: list[tuple[str, int]] = []

    def piece(self, span_node, node, kind: str, owner: str) -> Piece | None:
        name = _name_of(node)
        if not name:
            return None
        text = self.source[span_node.start_byte:span_node.end_byte].decode("utf-8", errors="replace")
        qualified = f"{owner}.{name}" if owner else name
        piece = Piece(name, qualified, kind, span_node.start_point[0] + 1, span_node.end_point[0] + 1, text)
        self.pieces.append(piece)
        return piece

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

    def walk(self, node, owner: str = "", in_class: bool = False) -> None:
        g = self.grammar
        for child in node.named_children:
            span, target = child, child
            if child.type in g.wrappers:
                inner = [c for c in child.named_children if c.type in g.functions or c.type in g.classes]
                if not inner:
                    self.walk(child, owner, in_class)
                    continue
                target = inner[-1]
            reader = g.imports.get(target.type)
            if reader is not None:
                for module in reader(target):
                    if module:
                        self.imports.append((module, target.start_point[0] + 1))
                continue
            if target.type in g.functions or _is_function_value(target):
                piece = self.piece(span, target, "method" if in_class else "function", owner)
                if piece is not None:
                    self.calls_in(target, piece)
                continue
            if target.type in g.classes:
                piece = self.piece(span, target, "class", owner)
                self.walk(target, piece.qualified if piece else owner, True)
                continue
            if target.type in g.containers:
                owner_name = _text(target.child_by_field_name("type")) or owner
                self.walk(target, owner_name, True)
                continue
            self.walk(target, owner, in_class)


def _is_function_value(node) -> bool:
    """`const f = () => ...` and `const f = function () {...}` in JavaScript."""
    if node.type != "variable_declarator":
        return False
    value = node.child_by_field_name("value")
    return value is not None and value.type in ("arrow_function", "function_expression", "function")


def _line_windows(text: str, base: str, window: int) -> list[Piece]:
    lines = text.splitlines(keepends=True)
    pieces = []
    for start in range(0, len(lines), window):
        body = "".join(lines[start:start + window])
        if body.strip():
            pieces.append(Piece(base, base, "chunk", start + 1, min(start + window, len(lines)), body))
    return pieces


def _split_long(pieces: Iterable[Piece], max_lines: int) -> list[Piece]:
    out: list[Piece] = []
    for piece in pieces:
        lines = piece.text.splitlines(keepends=True)
        if len(lines) <= max_lines:
            out.append(piece)
            continue
        for n, start in enumerate(range(0, len(lines), max_lines)):
            part = "".join(lines[start:start + max_lines])
            first = piece.start_line + start
            chunk = Piece(f"{piece.name}[{n}]", f"{piece.qualified}[{n}]", piece.kind, first,
                          first + len(lines[start:start + max_lines]) - 1, part)
            chunk.calls = [c for c in piece.calls if first <= c[1] <= chunk.end_line]
            out.append(chunk)
    return out


def _name_windows(pieces: list[Piece]) -> list[Piece]:
    if len(pieces) > 1:
        for n, piece in enumerate(pieces):
            piece.name = f"{piece.name}[{n}]"
            piece.qualified = f"{piece.qualified}[{n}]"
    return pieces


def cut_file(text: str, rel_path: str, language: str, *, max_lines: int, window_lines: int) -> FileCut:
    """Cuts `text` into pieces; line windows when no grammar or table applies."""
    name = grammar_name(language, rel_path)
    grammar = GRAMMARS.get(name)
    parser = parser_for(name) if grammar is not None else None
    base = rel_path.rsplit("/", 1)[-1]
    if parser is None:
        return FileCut(_name_windows(_line_windows(text, base, window_lines)), [], False)
    source = text.encode("utf-8", errors="replace")
    walker = _Walker(grammar, source)
    walker.walk(parser.parse(source).root_node)
    if not walker.pieces:
        pieces = _name_windows(_line_windows(text, base, window_lines))
    else:
        pieces = _split_long(walker.pieces, max_lines)
    return FileCut(pieces, walker.imports, True)


def entity_id(repo: str, rel_path: str, qualified: str, occurrence: int, text: str) -> str:
    digest = hashlib.sha1(text.encode("utf-8", errors="replace")).hexdigest()
    return str(uuid.uuid5(_ID_NAMESPACE, f"{repo}\0{rel_path}\0{qualified}\0{occurrence}\0{digest}"))


def entities_and_relationships(cut: FileCut, *, repo: str, rel_path: str, language: str,
                               indexed_at: str) -> tuple[list[dict], list[dict]]:
    """The CodeEntity records of a cut file and its relationship inputs."""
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
