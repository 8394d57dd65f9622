"""What each tree-sitter grammar calls its definitions, containers, calls and imports.

The tables name node types of the grammars shipped by tree-sitter-language-pack.
A language without a table here is cut into line windows.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable


@dataclass(frozen=True)
class Grammar:
    """The node types of one grammar that the chunker reads."""

    functions: frozenset[str]
    classes: frozenset[str] = frozenset()
    # Containers that hold definitions without being entities themselves
    # (namespaces, modules, Rust impl blocks): node type -> the field that
    # names them and whether the functions inside them are methods.
    containers: dict[str, tuple[str, bool]] = field(default_factory=dict)
    # Call node type -> the field naming the callee ("" for the first child).
    calls: dict[str, str] = field(default_factory=dict)
    imports: dict[str, Callable[[Any], list[str]]] = field(default_factory=dict)
    # Nodes whose range includes the one definition they wrap (decorators,
    # templates, export).
    wrappers: frozenset[str] = frozenset()
    # Siblings just before a definition that belong to it (attributes,
    # decorators the grammar keeps beside the method).
    prefixes: frozenset[str] = frozenset()
    # A name bound to a value defines a function when the value is one of
    # `function_values`: node type -> (name field, value field).
    bindings: dict[str, tuple[str, str]] = field(default_factory=dict)
    function_values: frozenset[str] = frozenset()
    # Statements that hold a single binding or definition; the statement is its span.
    statements: frozenset[str] = frozenset()
    # Function nodes that are methods of the type of their receiver (Go).
    receivers: dict[str, str] = field(default_factory=dict)
    # C and C++: macros are masked before parsing, declarators are named by
    # their innermost identifier, classes count only with a body, and
    # definitions may be macro calls (TEST(Suite, Name) { ... }).
    c_family: bool = False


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


_JS_FUNCTION_VALUES = frozenset({"arrow_function", "function_expression", "function", "generator_function"})

_JS_LIKE = Grammar(
    functions=frozenset({"function_declaration", "generator_function_declaration", "method_definition"}),
    classes=frozenset({"class_declaration", "abstract_class_declaration", "interface_declaration",
                       "enum_declaration"}),
    containers={"internal_module": ("name", False), "module": ("name", False)},
    calls={"call_expression": "function", "new_expression": "constructor"},
    imports={"import_statement": _field_texts("source", unquote=True)},
    wrappers=frozenset({"export_statement"}),
    prefixes=frozenset({"decorator"}),
    bindings={"variable_declarator": ("name", "value"), "assignment_expression": ("left", "right"),
              "pair": ("key", "value"), "public_field_definition": ("name", "value"),
              "field_definition": ("property", "value")},
    function_values=_JS_FUNCTION_VALUES,
    statements=frozenset({"lexical_declaration", "variable_declaration", "expression_statement"}),
)

_C_LIKE = dict(
    functions=frozenset({"function_definition"}),
    calls={"call_expression": "function"},
    imports={"preproc_include": _field_texts("path", unquote=True)},
    c_family=True,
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
        bindings={"var_spec": ("name", "value")},
        function_values=frozenset({"func_literal"}),
        statements=frozenset({"var_declaration", "type_declaration"}),
        receivers={"method_declaration": "receiver"},
    ),
    "rust": Grammar(
        functions=frozenset({"function_item"}),
        classes=frozenset({"struct_item", "enum_item", "union_item", "trait_item"}),
        containers={"impl_item": ("type", True), "mod_item": ("name", False)},
        calls={"call_expression": "function", "macro_invocation": "macro"},
        imports={"use_declaration": _field_texts("argument")},
        prefixes=frozenset({"attribute_item"}),
    ),
    "java": Grammar(
        functions=frozenset({"method_declaration", "constructor_declaration", "compact_constructor_declaration"}),
        classes=frozenset({"class_declaration", "interface_declaration", "enum_declaration",
                           "record_declaration", "annotation_type_declaration"}),
        calls={"method_invocation": "name", "object_creation_expression": "type"},
        imports={"import_declaration": _statement_imports("import")},
    ),
    "c": Grammar(
        classes=frozenset({"struct_specifier", "union_specifier", "enum_specifier"}),
        **_C_LIKE,
    ),
    "cpp": Grammar(
        classes=frozenset({"class_specifier", "struct_specifier", "union_specifier", "enum_specifier"}),
        containers={"namespace_definition": ("name", False)},
        wrappers=frozenset({"template_declaration", "linkage_specification"}),
        bindings={"init_declarator": ("declarator", "value")},
        function_values=frozenset({"lambda_expression"}),
        statements=frozenset({"declaration"}),
        **_C_LIKE,
    ),
    "csharp": Grammar(
        functions=frozenset({"method_declaration", "constructor_declaration", "destructor_declaration",
                             "operator_declaration", "conversion_operator_declaration"}),
        classes=frozenset({"class_declaration", "interface_declaration", "struct_declaration",
                           "record_declaration", "enum_declaration"}),
        containers={"namespace_declaration": ("name", False),
                    "file_scoped_namespace_declaration": ("name", False)},
        calls={"invocation_expression": "function"},
        imports={"using_directive": _statement_imports("using")},
    ),
    "ruby": Grammar(
        functions=frozenset({"method", "singleton_method"}),
        classes=frozenset({"class"}),
        containers={"module": ("name", True)},
        calls={"call": "method"},
    ),
    "php": Grammar(
        functions=frozenset({"function_definition", "method_declaration"}),
        classes=frozenset({"class_declaration", "interface_declaration", "trait_declaration",
                           "enum_declaration"}),
        containers={"namespace_definition": ("name", False)},
        calls={"function_call_expression": "function", "member_call_expression": "name"},
    ),
    "kotlin": Grammar(
        functions=frozenset({"function_declaration"}),
        classes=frozenset({"class_declaration", "object_declaration"}),
        calls={"call_expression": ""},
        imports={"import_header": _statement_imports("import")},
    ),
}
