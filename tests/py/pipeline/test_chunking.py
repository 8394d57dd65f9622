"""Cutting source files into entities: every function and class under its own
name, namespaces and modules only as containers, in each grammar the chunker reads."""

from __future__ import annotations

import pytest

from kestrune.indexer.chunking import cut_file

CPP_HEADER = '''namespace app {
namespace detail {
inline int Twice(int x) { return 2 * x; }
}  // namespace detail

template <typename T>
class GTEST_API_ Box {
 public:
  void Reset() LOCKS_EXCLUDED(mu_);
  T Get() const EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return v_;
  }
 private:
  T v_;
};

template <typename T>
void Box<T>::Reset() LOCKS_EXCLUDED(mu_) {
  v_ = T();
}
}  // namespace app
'''

CPP_TESTS = '''TEST(BoxTest, Resets) {
  app::Box<int> box;
  box.Reset();
}
TEST_F(BoxFixture, Holds) { EXPECT_TRUE(true); }
TEST_P(ParamTest, Works) {}
TEST_CASE("adds numbers") {
}
'''

CPP_MEMBERS = '''class Widget;
struct Point { int x; };
class Shape {
 public:
  Shape(const Shape&) = delete;
  ~Shape() {}
  bool operator==(const Shape& o) const { return true; }
  explicit operator bool() const { return true; }
};
typedef struct { int a; } Plain;
auto twice = [](int x) { return 2 * x; };
extern "C" int c_api(void) { return 0; }
'''

CPP_ANNOTATED = '''GTEST_API_ bool InitGoogle(int argc) { return true; }
NLOHMANN_BASIC_JSON_TPL_DECLARATION
class basic_json {
  JSON_PRIVATE_UNLESS_TESTED:
  int size() const noexcept { return 0; }
  static int max BOOST_PREVENT_MACRO_SUBSTITUTION () {
    return 1;
  }
};
'''

C_SOURCE = '''#include <stdio.h>
struct node { int v; };
static int count(struct node *n) {
  return n->v;
}
'''

PYTHON = '''class Outer:
    class Inner:
        def m(self):
            pass
    @property
    def p(self):
        return 1
async def main():
    pass
'''

JAVASCRIPT = '''export const twice = (x) => x * 2;
module.exports.parse = function (s) {
  return s;
};
Foo.prototype.bar = function () {};
class Box {
  open = () => this.go();
  go() { return 1; }
}
'''

TYPESCRIPT = '''export abstract class Shape {
  describe(): string { return ""; }
}
namespace Geo {
  export function dist(a: number): number { return a; }
}
'''

GO = '''package main
type Server struct{}
func (s *Server) Start() {}
var handler = func() {}
'''

RUST = '''mod net {
    #[derive(Debug)]
    pub struct Conn;
    impl<T> Drop for Conn {
        fn drop(&mut self) {}
    }
}
'''

JAVA = '''record Point(int x, int y) {
  Point {
  }
}
'''

CSHARP = '''namespace App {
  public record Person(string Name) {
    public string Greet() => "hi";
  }
}
'''

RUBY = '''module Util
  class Parser
    def parse; end
  end
end
'''

PHP = '''<?php
enum Suit {
  public function color() { return 1; }
}
'''

CASES = [
    # A C++ header named .h: namespaces hold entities without being one, the
    # template line belongs to its definition, annotation macros neither name
    # an entity nor cut a signature.
    ("include/box.h", "c", CPP_HEADER,
     [("Twice", "function", 3, 3), ("Box", "class", 6, 15), ("Get", "method", 10, 12),
      ("Reset", "method", 17, 20)]),
    ("src/box.hpp", "cpp", CPP_HEADER,
     [("Twice", "function", 3, 3), ("Box", "class", 6, 15), ("Get", "method", 10, 12),
      ("Reset", "method", 17, 20)]),
    # Tests are named as the framework names them.
    ("test/box_test.cc", "cpp", CPP_TESTS,
     [("BoxTest.Resets", "function", 1, 4), ("BoxFixture.Holds", "function", 5, 5),
      ("ParamTest.Works", "function", 6, 6), ("adds numbers", "function", 7, 8)]),
    # Declarations (forward, deleted) are no entities; operators and
    # destructors keep their names; typedef'd structs take the typedef's.
    ("src/shape.cpp", "cpp", CPP_MEMBERS,
     [("Point", "class", 2, 2), ("Shape", "class", 3, 9), ("~Shape", "method", 6, 6),
      ("operator==", "method", 7, 7), ("operator bool", "method", 8, 8), ("Plain", "class", 10, 10),
      ("twice", "function", 11, 11), ("c_api", "function", 12, 12)]),
    # Macros before a type, on a line of their own, as an access specifier or
    # before the parameters belong to the definition they annotate.
    ("src/json.hpp", "cpp", CPP_ANNOTATED,
     [("InitGoogle", "function", 1, 1), ("basic_json", "class", 2, 9), ("size", "method", 5, 5),
      ("max", "method", 6, 8)]),
    # A struct named in a parameter is a use, not a definition.
    ("src/list.c", "c", C_SOURCE, [("node", "class", 2, 2), ("count", "function", 3, 5)]),
    ("pkg/outer.py", "python", PYTHON,
     [("Outer", "class", 1, 7), ("Inner", "class", 2, 4), ("m", "method", 3, 4), ("p", "method", 5, 7),
      ("main", "function", 8, 9)]),
    ("web/box.js", "javascript", JAVASCRIPT,
     [("twice", "function", 1, 1), ("parse", "function", 2, 4), ("bar", "method", 5, 5),
      ("Box", "class", 6, 9), ("open", "method", 7, 7), ("go", "method", 8, 8)]),
    ("web/shape.ts", "typescript", TYPESCRIPT,
     [("Shape", "class", 1, 3), ("describe", "method", 2, 2), ("dist", "function", 5, 5)]),
    ("cmd/server.go", "go", GO,
     [("Server", "class", 2, 2), ("Start", "method", 3, 3), ("handler", "function", 4, 4)]),
    ("src/net.rs", "rust", RUST, [("Conn", "class", 2, 3), ("drop", "method", 5, 5)]),
    ("src/Point.java", "java", JAVA, [("Point", "class", 1, 4), ("Point", "method", 2, 3)]),
    ("src/Person.cs", "csharp", CSHARP, [("Person", "class", 2, 4), ("Greet", "method", 3, 3)]),
    ("lib/util.rb", "ruby", RUBY, [("Parser", "class", 2, 4), ("parse", "method", 3, 3)]),
    ("src/suit.php", "php", PHP, [("Suit", "class", 2, 4), ("color", "method", 3, 3)]),
]


@pytest.mark.parametrize("rel, language, text, expected", CASES, ids=[c[0] for c in CASES])
def test_every_definition_is_an_entity_under_its_own_name(rel, language, text, expected):
    cut = cut_file(text, rel, language, max_lines=150, window_lines=60)

    assert cut.parsed
    assert [(p.name, p.kind, p.start_line, p.end_line) for p in cut.pieces] == expected
    lines = text.splitlines()
    for piece in cut.pieces:
        # The entity's text opens where its first line does: no signature cut.
        assert lines[piece.start_line - 1].strip().startswith(piece.text.splitlines()[0].strip())


def test_calls_inside_a_test_macro_body_are_read():
    cut = cut_file(CPP_TESTS, "test/box_test.cc", "cpp", max_lines=150, window_lines=60)

    assert cut.pieces[0].calls == [("Reset", 3)]


def test_expressions_nested_deeper_than_the_recursion_limit_are_cut():
    text = "def f():\n    pass\nX = (" + " + ".join(["1"] * 3000) + ")\n"

    cut = cut_file(text, "gen.py", "python", max_lines=150, window_lines=60)

    assert [p.name for p in cut.pieces] == ["f"]


@pytest.mark.parametrize("body_lines, max_lines, sizes", [
    (149, 150, [150]),            # the class line plus its body: fits whole
    (150, 150, [76, 75]),         # one line over: two even halves, no lone tail
    (299, 150, [150, 150]),
    (300, 150, [101, 101, 99]),
])
def test_a_long_entity_is_cut_into_even_parts(body_lines, max_lines, sizes):
    text = "class Big:\n" + "".join(f"    x{i} = {i}\n" for i in range(body_lines))

    cut = cut_file(text, "big.py", "python", max_lines=max_lines, window_lines=60)

    parts = [p for p in cut.pieces if p.name.startswith("Big")]
    assert [p.end_line - p.start_line + 1 for p in parts] == sizes
    assert parts[0].start_line == 1 and parts[-1].end_line == body_lines + 1
    assert all(b.start_line == a.end_line + 1 for a, b in zip(parts, parts[1:]))


def test_a_long_entity_is_cut_before_a_statement_not_inside_a_signature():
    method = ("    def m{n}(\n"
              "        self,\n"
              "        value,\n"
              "        other,\n"
              "    ) -> int:\n"
              "        return value + {n}\n"
              "\n")
    text = "class Big:\n" + "".join(method.format(n=n) for n in range(35))  # 245 lines and a blank: even halves cut a signature

    cut = cut_file(text, "big.py", "python", max_lines=150, window_lines=60)

    parts = [p for p in cut.pieces if p.name.startswith("Big[")]
    assert len(parts) == 2
    assert all(p.end_line - p.start_line + 1 <= 150 for p in parts)
    assert parts[1].text.startswith("    def m")
    assert parts[1].start_line == parts[0].end_line + 1 and parts[1].end_line == 245
