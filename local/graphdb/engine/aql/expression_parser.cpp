// Expressions of AQL, by operator precedence (lowest first): ternary,
// OR, AND, equality/LIKE/regex/quantifiers, IN, relational, range,
// additive, multiplicative, unary, postfix (attribute, index, [*]), primary.
#include <charconv>
#include <cstdlib>

#include "parser.hpp"

namespace graphdb::aql {

// ---- expressions ----
ExprPtr Parser::parse_expr(bool no_in) {
  // Nested expressions (parentheses, index brackets, call arguments, array and object members)
  // come back through here, so this is one of the points where the guard sees the recursion grow.
  DepthGuard guard(*this);
  bool saved = no_in_;
  // Each nested parse_expr sets its own flag, so an expression inside brackets does not inherit
  // the caller's no_in. Restoring it afterwards lets the outer expression go on under its own
  // rule.
  no_in_ = no_in;
  ExprPtr e = ternary();
  no_in_ = saved;
  return e;
}

// Left-associative chains (a + b + c ..., a.b.c ...) are built in loops,
// not recursion: bound their height here.
ExprPtr Parser::bounded(ExprPtr e) {
  // Reads only the direct children, so it must run after the arguments are pushed and each child
  // must already carry its height. In a + b + c the inner sum is one above its operands and the
  // outer sum two. Null arguments occur in the short ternary.
  for (const auto& a : e->args)
    if (a) e->height = std::max(e->height, a->height + 1);
  if (e->height > kMaxHeight) unexpected();
  return e;
}

ExprPtr Parser::binary(Op op, ExprPtr a, ExprPtr b) {
  auto e = make(ExprKind::kBinary);
  e->op = op;
  e->args.push_back(std::move(a));
  e->args.push_back(std::move(b));
  return bounded(std::move(e));
}

ExprPtr Parser::ternary() {
  ExprPtr cond = logical_or();
  if (!accept(Tok::kQuestion)) return cond;
  // Taken only once a '?' is seen. Both branches call ternary() directly, so a long chain of
  // conditions recurses here without passing through parse_expr, and no_in_ stays in force inside
  // the branches.
  DepthGuard guard(*this);
  auto e = make(ExprKind::kTernary);
  e->args.push_back(std::move(cond));
  if (accept(Tok::kColon)) {
    // Short form `a ?: b`: the null keeps the else branch at args[2], as in the full form.
    e->args.push_back(nullptr);
    e->args.push_back(ternary());
    return bounded(std::move(e));
  }
  e->args.push_back(ternary());
  expect(Tok::kColon);
  // Recursing for the else branch groups to the right: a ? b : c ? d : e is a ? b : (c ? d : e).
  e->args.push_back(ternary());
  return bounded(std::move(e));
}

ExprPtr Parser::logical_or() {
  ExprPtr left = logical_and();
  while (peek().type == Tok::kOr || is_kw("OR")) {
    next();
    // The evaluation order of these arguments does not matter, since parsing the right operand
    // never touches left. The operand comes from the next tighter level, so a OR b AND c becomes a
    // OR (b AND c).
    left = binary(Op::kOr, std::move(left), logical_and());
  }
  return left;
}

ExprPtr Parser::logical_and() {
  ExprPtr left = equality();
  while (peek().type == Tok::kAnd || is_kw("AND")) {
    next();
    left = binary(Op::kAnd, std::move(left), equality());
  }
  return left;
}

// Comparison operator at the current token (for array quantifiers), or kNone.
Op Parser::comparison_at(size_t ahead) const {
  switch (peek(ahead).type) {
    case Tok::kEq: return Op::kEq;
    case Tok::kNe: return Op::kNe;
    case Tok::kLt: return Op::kLt;
    case Tok::kLe: return Op::kLe;
    case Tok::kGt: return Op::kGt;
    case Tok::kGe: return Op::kGe;
    default: break;
  }
  if (is_kw("IN", ahead)) return Op::kIn;
  // NOT IN spans two tokens but is reported as one operator. Nothing is consumed here, so the
  // caller has to skip both.
  if (is_kw("NOT", ahead) && is_kw("IN", ahead + 1)) return Op::kNotIn;
  return Op::kNone;
}

ExprPtr Parser::equality() {
  ExprPtr left = in_level();
  while (true) {
    // The three words act as quantifiers only when a comparison follows; otherwise the token is
    // left unread for the caller.
    if ((is_kw("ANY") || is_kw("ALL") || is_kw("NONE")) && comparison_at(1) != Op::kNone) {
      std::string q = upper(next().text);
      Op op = comparison_at(0);
      // For `a ALL NOT IN b`, ALL is already consumed, this drops NOT and the next line drops IN.
      next();
      if (op == Op::kNotIn) next();
      auto e = make(ExprKind::kQuantified);
      e->quantifier = q == "ANY" ? Quantifier::kAny : (q == "ALL" ? Quantifier::kAll : Quantifier::kNone);
      e->op = op;
      e->args.push_back(std::move(left));
      e->args.push_back(in_level());
      left = bounded(std::move(e));
      continue;
    }
    Op op = Op::kNone;
    if (peek().type == Tok::kEq) op = Op::kEq;
    else if (peek().type == Tok::kNe) op = Op::kNe;
    else if (peek().type == Tok::kRegex) op = Op::kRegex;
    else if (peek().type == Tok::kNotRegex) op = Op::kNotRegex;
    else if (is_kw("LIKE")) op = Op::kLike;
    else if (is_kw("NOT") && is_kw("LIKE", 1)) op = Op::kNotLike, next();
    if (op == Op::kNone) return left;
    // For NOT LIKE the branch above has already consumed NOT, so this drops LIKE.
    next();
    left = binary(op, std::move(left), in_level());
  }
}

ExprPtr Parser::in_level() {
  ExprPtr left = relational();
  while (true) {
    // With no_in_ set, a bare IN stays unread and ends the expression, so the caller can use it as
    // its own keyword. NOT IN and quantified forms such as ANY IN are still taken as operators.
    if (!no_in_ && is_kw("IN")) {
      next();
      left = binary(Op::kIn, std::move(left), relational());
    } else if (is_kw("NOT") && is_kw("IN", 1)) {
      next();
      next();
      left = binary(Op::kNotIn, std::move(left), relational());
    } else {
      return left;
    }
  }
}

ExprPtr Parser::relational() {
  ExprPtr left = range();
  while (true) {
    Op op = Op::kNone;
    switch (peek().type) {
      case Tok::kLt: op = Op::kLt; break;
      case Tok::kLe: op = Op::kLe; break;
      case Tok::kGt: op = Op::kGt; break;
      case Tok::kGe: op = Op::kGe; break;
      default: return left;
    }
    next();
    left = binary(op, std::move(left), range());
  }
}

ExprPtr Parser::range() {
  ExprPtr left = additive();
  // Bounds are additive expressions, so 1..n + 1 is 1..(n + 1). There is no loop: a second `..` is
  // not consumed here.
  if (!accept(Tok::kRange)) return left;
  auto e = make(ExprKind::kRange);
  e->args.push_back(std::move(left));
  e->args.push_back(additive());
  return bounded(std::move(e));
}

ExprPtr Parser::additive() {
  ExprPtr left = multiplicative();
  while (peek().type == Tok::kPlus || peek().type == Tok::kMinus) {
    Op op = next().type == Tok::kPlus ? Op::kAdd : Op::kSub;
    // Folding into left makes the chain left-associative: 10 - 4 - 3 is (10 - 4) - 3 = 3, whereas
    // recursing on the right would give 9.
    left = binary(op, std::move(left), multiplicative());
  }
  return left;
}

ExprPtr Parser::multiplicative() {
  ExprPtr left = unary();
  while (peek().type == Tok::kStar || peek().type == Tok::kSlash || peek().type == Tok::kPercent) {
    Tok t = next().type;
    Op op = t == Tok::kStar ? Op::kMul : (t == Tok::kSlash ? Op::kDiv : Op::kMod);
    left = binary(op, std::move(left), unary());
  }
  return left;
}

ExprPtr Parser::unary() {
  // A run of prefix operators such as NOT NOT x recurses through this function alone, so it needs
  // its own guard.
  DepthGuard guard(*this);
  Op op = Op::kNone;
  if (peek().type == Tok::kNot || is_kw("NOT")) op = Op::kNot;
  else if (peek().type == Tok::kMinus) op = Op::kNeg;
  else if (peek().type == Tok::kPlus) op = Op::kPos;
  // primary() builds arrays, objects and calls without measuring them, so their height is set
  // here. Postfix binds tighter than a prefix operator: -a.b is -(a.b). NOT sits on this level
  // too, so NOT a == b is (NOT a) == b.
  if (op == Op::kNone) return postfix(bounded(primary()));
  next();
  ExprPtr operand = unary();
  // A negated number becomes a single kValue node, so -5 is a constant like 5. Bound numbers are
  // folded as well, because bind parameters are also kValue; -x remains a kUnary.
  if (op == Op::kNeg && operand->kind == ExprKind::kValue && operand->value->is_number())
    return make_value(number_value(-operand->value->get<double>()));
  auto e = make(ExprKind::kUnary);
  e->op = op;
  e->args.push_back(std::move(operand));
  return bounded(std::move(e));
}

std::string Parser::attribute_name() {
  const Token& t = peek();
  // Identifiers are not checked against the reserved words, so an attribute may be named like a
  // keyword.
  if (t.type == Tok::kIdent || t.type == Tok::kQuotedIdent || t.type == Tok::kString) return next().text;
  if (t.type == Tok::kBind) {
    Val v = bind_value(next().text);
    // A bound value that is not a string yields an empty name here, not an error.
    if (!v->is_string()) return std::string();
    return v->get<std::string>();
  }
  unexpected();
}

ExprPtr Parser::postfix(ExprPtr base) {
  while (true) {
    if (accept(Tok::kDot)) {
      auto e = make(ExprKind::kAttribute);
      e->name = attribute_name();
      e->args.push_back(std::move(base));
      base = bounded(std::move(e));
    } else if (peek().type == Tok::kLBracket && peek(1).type == Tok::kStar && peek(2).type == Tok::kRBracket) {
      // This three-token test must come before the plain bracket case, which would consume '[' and
      // hand the '*' to parse_expr.
      next(), next(), next();
      auto e = make(ExprKind::kExpansion);
      e->slot = next_slot_++;
      auto current = make(ExprKind::kVar);
      current->slot = e->slot;
      // The rest of the path is parsed as a projection of the current element, held in the new
      // slot. For a[*].b[0], args[0] is a and args[1] is current.b[0]. The recursive call takes
      // all remaining postfixes, so returning without another loop pass loses nothing.
      ExprPtr projection = postfix(std::move(current));
      e->args.push_back(std::move(base));
      e->args.push_back(std::move(projection));
      return bounded(std::move(e));
    } else if (accept(Tok::kLBracket)) {
      auto e = make(ExprKind::kIndex);
      e->args.push_back(std::move(base));
      e->args.push_back(parse_expr());
      expect(Tok::kRBracket);
      base = bounded(std::move(e));
    } else {
      return base;
    }
  }
}

ExprPtr Parser::subquery() {
  // The subquery is parsed with a level of its own, which must be popped again before the outer
  // expression continues.
  levels_.emplace_back();
  auto e = make(ExprKind::kSubquery);
  e->subquery = std::make_unique<Query>(parse_query(true));
  levels_.pop_back();
  return e;
}

ExprPtr Parser::identifier(const std::string& name) {
  // Variables win over collections. A name without a slot is taken for a collection and recorded
  // in the program, so a mistyped variable is not rejected here.
  int slot = lookup(name);
  if (slot >= 0) {
    auto e = make(ExprKind::kVar);
    e->slot = slot;
    return e;
  }
  auto e = make(ExprKind::kCollection);
  e->name = name;
  program_->collections.insert(name);
  return e;
}

ExprPtr Parser::call(std::string name) {
  while (accept(Tok::kScope)) name += "::" + attribute_name();
  std::string uname = upper(name);
  // Looked up in upper case, so function names ignore case. An unknown function is reported before
  // its arguments are parsed.
  const Function* fn = find_function(uname);
  if (!fn)
    throw make_error(err::kQueryFunctionUnknown, "AQL: usage of unknown function '" + uname + "()' (while parsing)");
  expect(Tok::kLParen);
  auto e = make(ExprKind::kCall);
  e->fn = fn;
  e->name = uname;
  // A subquery may stand without its own parentheses only as the sole argument, since ')' must
  // follow it. Elsewhere in the list it needs them, because parse_expr reaches subqueries through
  // primary()'s '(' case.
  if (peek().type == Tok::kIdent && starts_operation(upper(peek().text))) {
    e->args.push_back(subquery());
  } else if (peek().type != Tok::kRParen) {
    do e->args.push_back(parse_expr());
    while (accept(Tok::kComma));
  }
  expect(Tok::kRParen);
  int n = static_cast<int>(e->args.size());
  // A negative max_args means no upper limit; the message then shows 65536.
  if (n < fn->min_args || (fn->max_args >= 0 && n > fn->max_args))
    throw make_error(err::kQueryFunctionArgCount,
                     "AQL: invalid number of arguments for function '" + uname +
                         "()', expected number of arguments: minimum: " + std::to_string(fn->min_args) +
                         ", maximum: " + std::to_string(fn->max_args < 0 ? 65536 : fn->max_args) +
                         " (while parsing)");
  // With two arguments, a bare collection name is turned into its string, so the function receives
  // the name and not the collection's contents. The name stays registered in
  // program_->collections.
  if (fn->reads_documents && n == 2 && e->args[0]->kind == ExprKind::kCollection)
    e->args[0] = make_value(Json(e->args[0]->name));
  return e;
}

ExprPtr Parser::primary() {
  DepthGuard guard(*this);
  const Token& t = peek();
  switch (t.type) {
    case Tok::kNumber: {
      std::string s = next().text;
      // Integers stay exact while they fit int64_t: 9223372036854775807 is kept, while
      // 9223372036854775808 fails the conversion and falls through to double.
      if (s.find_first_of(".eE") == std::string::npos) {
        int64_t v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return make_value(Json(v));
      }
      double d = 0;
      // from_chars leaves d unchanged for both overflow and underflow, so strtod is needed to tell
      // them apart.
      if (std::from_chars(s.data(), s.data() + s.size(), d).ec == std::errc::result_out_of_range)
        d = std::strtod(s.c_str(), nullptr);  // infinite (null) on overflow, 0 on underflow
      return make_value(number_value(d));
    }
    case Tok::kString: return make_value(Json(next().text));
    case Tok::kBind: {
      auto e = make(ExprKind::kValue);
      e->value = bind_value(next().text);
      return e;
    }
    case Tok::kCollectionBind: {
      auto e = make(ExprKind::kCollection);
      e->name = collection_bind(next().text);
      program_->collections.insert(e->name);
      return e;
    }
    case Tok::kLBracket: {
      next();
      auto e = make(ExprKind::kArray);
      while (peek().type != Tok::kRBracket) {
        e->args.push_back(parse_expr());
        // The loop tests for ']' again after a comma, so [1, 2,] is accepted with two elements.
        if (!accept(Tok::kComma)) break;
      }
      expect(Tok::kRBracket);
      return e;
    }
    case Tok::kLBrace: return object();
    case Tok::kLParen: {
      next();
      ExprPtr e;
      if (peek().type == Tok::kIdent && starts_operation(upper(peek().text))) e = subquery();
      else e = parse_expr();
      expect(Tok::kRParen);
      return e;
    }
    // Quoted names skip the literal, call and reserved-word checks below, so a quoted keyword is
    // an ordinary name.
    case Tok::kQuotedIdent: return identifier(next().text);
    case Tok::kIdent: {
      std::string u = upper(t.text);
      if (u == "NULL") return next(), make_value(Json());
      if (u == "TRUE") return next(), make_value(Json(true));
      if (u == "FALSE") return next(), make_value(Json(false));
      // Tested before the reserved words, so a function that shares its name with one can still be
      // called.
      if (peek(1).type == Tok::kLParen || peek(1).type == Tok::kScope) {
        std::string name = next().text;
        return call(name);
      }
      if (reserved().count(u)) unexpected();
      return identifier(next().text);
    }
    default: unexpected();
  }
}

ExprPtr Parser::object() {
  expect(Tok::kLBrace);
  auto e = make(ExprKind::kObject);
  while (peek().type != Tok::kRBrace) {
    const Token& t = peek();
    ExprPtr key, value;
    if (t.type == Tok::kLBracket) {
      next();
      key = parse_expr();
      expect(Tok::kRBracket);
      expect(Tok::kColon);
      value = parse_expr();
    } else if ((t.type == Tok::kIdent || t.type == Tok::kQuotedIdent) && peek(1).type != Tok::kColon) {
      std::string name = next().text;  // shorthand {a} == {a: a}
      // A reserved word is fine as a key before a colon, but the shorthand also reads it as a
      // variable, so it must be quoted there.
      if (t.type == Tok::kIdent && reserved().count(upper(name))) unexpected();
      key = make_value(Json(name));
      value = identifier(name);
    } else {
      key = make_value(Json(attribute_name()));
      expect(Tok::kColon);
      value = parse_expr();
    }
    // Keys and values alternate in args: pair i sits at 2i and 2i + 1. Repeated keys are all kept,
    // in source order.
    e->args.push_back(std::move(key));
    e->args.push_back(std::move(value));
    if (!accept(Tok::kComma)) break;
  }
  expect(Tok::kRBrace);
  return e;
}

}  // namespace graphdb::aql
