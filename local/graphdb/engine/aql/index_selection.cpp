// Index selection for a FOR over a collection: the FILTERs that follow it
// are reduced to equality / IN / STARTS_WITH (on _key too) / RIGHT(...) == text conditions
// on attribute paths of the loop variable; the smallest candidate set any index yields is
// iterated (all FILTERs are still evaluated on every candidate, so
// candidates only need to be a superset of the matches). Parts of an OR
// that do not depend on the loop variable are evaluated first: a false one
// drops out, a true one leaves the OR constraining nothing. An OR whose
// every branch yields candidates yields their union.
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "../value.hpp"
#include "executor.hpp"
#include "functions.hpp"

namespace graphdb::aql {

namespace {

bool attribute_path(const Expr* e, int slot, std::string& path) {
  std::vector<const std::string*> parts;
  while (e->kind == ExprKind::kAttribute) {
    parts.push_back(&e->name);
    e = e->args[0].get();
  }
  if (e->kind != ExprKind::kVar || e->slot != slot || parts.empty()) return false;
  path.clear();
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!path.empty()) path += '.';
    path += **it;
  }
  return true;
}

// True when `e` can be evaluated once before iterating the loop of `slot`
// without side effects.
bool independent(const Expr* e, int slot) {
  if (!e) return true;
  if (e->kind == ExprKind::kVar && e->slot == slot) return false;
  if (e->kind == ExprKind::kSubquery || e->kind == ExprKind::kCollection) return false;
  for (const auto& a : e->args)
    if (!independent(a.get(), slot)) return false;
  return true;
}

// The index whose first field is `path`, with the fewest fields; null when
// there is none. A sparse index leaves out documents with any of its fields
// null: it serves one field only when that is all it covers, and never a
// null value.
const SecondaryIndex* leading_index(const Collection& coll, const std::string& path, bool null_value = false) {
  const SecondaryIndex* idx = nullptr;
  for (const auto& i : coll.indexes) {
    const IndexInfo& info = i->info();
    if (info.fields.front() != path || (info.sparse && (null_value || info.fields.size() > 1))) continue;
    if (!idx || info.fields.size() < idx->info().fields.size()) idx = i.get();
  }
  return idx;
}

// The index whose entries answer `path == value`: an edge collection's own
// index for _from and _to, else the leading index of `path`.
const SecondaryIndex* equality_index(const Collection& coll, const std::string& path, bool null_value) {
  if (coll.is_edge() && path == "_from") return coll.from_index.get();
  if (coll.is_edge() && path == "_to") return coll.to_index.get();
  return leading_index(coll, path, null_value);
}

// STARTS_WITH(attribute, text) with a text that does not depend on the loop
// variable of `slot`: true, with the attribute's path in `path`.
bool starts_with_path(const Expr* c, int slot, std::string& path) {
  return c->fn && std::string_view(c->fn->name) == "STARTS_WITH" && c->args.size() == 2 &&
         attribute_path(c->args[0].get(), slot, path) && independent(c->args[1].get(), slot);
}

// The entry heads of the booleans whose text starts with `text`.
std::vector<std::string> boolean_heads(const std::string& text) {
  std::vector<std::string> heads;
  for (bool b : {true, false}) {
    std::string_view word = b ? "true" : "false";
    if (word.compare(0, text.size(), text) != 0 || word.size() < text.size()) continue;
    heads.emplace_back();
    SecondaryIndex::append_field(Json(b), heads.back());
  }
  return heads;
}

}  // namespace

bool Executor::lookup(Collection& coll, const std::string& path, const Json& value, std::vector<DocPtr>& out) {
  if (path == "_key" || path == "_id") {
    if (!value.is_string()) return true;
    std::string key = value.get<std::string>();
    if (path == "_id") {
      std::string prefix = coll.info.name + "/";
      if (key.compare(0, prefix.size(), prefix) != 0) return true;
      key = key.substr(prefix.size());
    }
    if (DocPtr d = coll.find(key)) out.push_back(d);
    return true;
  }
  const SecondaryIndex* idx = equality_index(coll, path, value.is_null());
  if (!idx) return false;
  std::string prefix;
  SecondaryIndex::append_field(value, prefix);
  std::vector<std::string> keys;
  idx->lookup_prefix(prefix, keys);
  for (const auto& k : keys)
    if (DocPtr d = coll.find(k)) out.push_back(d);
  return true;
}

// STARTS_WITH(attribute, text) with a text that does not depend on the loop
// variable. The attribute is converted with TO_STRING before the test, so
// besides the strings with that prefix, booleans whose text has it match
// too; numbers, arrays, objects and null (whose texts start with a digit,
// '-', '[', '{' or are empty) cannot be enumerated from the index, so such
// prefixes are left to the scan.
std::optional<std::pair<const SecondaryIndex*, std::string>> Executor::prefix_lookup(const Expr* c, Row& row,
                                                                                     Collection& coll, int slot) {
  std::string path;
  if (!starts_with_path(c, slot, path)) return std::nullopt;
  Val prefix = eval(*c->args[1], row);
  if (prefix->is_array() || prefix->is_object()) return std::nullopt;
  std::string text = to_text(*prefix);
  if (text.empty() || std::string_view("-0123456789[{").find(text[0]) != std::string_view::npos) return std::nullopt;
  const SecondaryIndex* idx = leading_index(coll, path);
  if (!idx) return std::nullopt;
  return std::pair{idx, std::move(text)};
}

// STARTS_WITH(doc._key, text) with a string text that does not depend on
// the loop variable: keys are strings, and the primary map holds them in
// order, so the matches are one run of it.
bool Executor::derive_key_prefix(const Expr* c, Atoms& atoms, Row& row, Collection& coll, int slot) {
  std::string path;
  if (!starts_with_path(c, slot, path) || path != "_key") return false;
  Val prefix = eval(*c->args[1], row);
  if (!prefix->is_string()) return false;
  const std::string& text = prefix->get_ref<const std::string&>();
  std::vector<DocPtr> found;
  for (auto it = coll.docs.lower_bound(text); it != coll.docs.end() && it->first.starts_with(text); ++it)
    found.push_back(it->second);
  atoms.sets.push_back(std::move(found));
  return true;
}

bool Executor::derive_prefix(const Expr* c, Atoms& atoms, Row& row, Collection& coll, int slot) {
  if (derive_key_prefix(c, atoms, row, coll, slot)) return true;
  auto found_by = prefix_lookup(c, row, coll, slot);
  if (!found_by) return false;
  const auto& [idx, text] = *found_by;
  std::vector<std::string> keys;
  idx->lookup_text_prefix(text, keys);
  for (const std::string& head : boolean_heads(text)) idx->lookup_prefix(head, keys);
  std::vector<DocPtr> found;  // each document has one entry: no duplicates
  for (const auto& k : keys)
    if (DocPtr d = coll.find(k)) found.push_back(d);
  atoms.sets.push_back(std::move(found));
  return true;
}

// RIGHT(attribute, n) == text with a string text that does not depend on
// the loop variable. RIGHT gives the whole text of the attribute or a tail
// of it, so every match is a document whose attribute's text ends with
// `text`: the strings of the index with that tail, and its other values,
// whose text the index does not hold. An empty text, the tail of every
// value, is left to the scan.
bool Executor::derive_suffix(const Expr* call, const Expr* other, Atoms& atoms, Row& row, Collection& coll,
                             int slot) {
  std::string path;
  if (call->kind != ExprKind::kCall || !call->fn || std::string_view(call->fn->name) != "RIGHT" ||
      call->args.size() != 2 || !attribute_path(call->args[0].get(), slot, path) || !independent(other, slot))
    return false;
  Val text = eval(*other, row);
  if (!text->is_string() || text->get_ref<const std::string&>().empty()) return false;
  const SecondaryIndex* idx = leading_index(coll, path);
  if (!idx) return false;
  atoms.suffixes.emplace_back(idx, text->get_ref<const std::string&>());
  return true;
}

bool Executor::derive(const Expr* c, Atoms& atoms, Row& row, Collection& coll, int slot) {
  if (c->kind == ExprKind::kCall) return derive_prefix(c, atoms, row, coll, slot);
  if (c->kind != ExprKind::kBinary) return false;
  const Expr* l = c->args[0].get();
  const Expr* r = c->args[1].get();
  std::string path;
  switch (c->op) {
    case Op::kAnd: {
      bool a = derive(l, atoms, row, coll, slot);
      bool b = derive(r, atoms, row, coll, slot);
      return a || b;
    }
    case Op::kOr: {
      if (independent(l, slot)) {
        if (truthy(*eval(*l, row))) return false;
        return derive(r, atoms, row, coll, slot);
      }
      if (independent(r, slot)) {
        if (truthy(*eval(*r, row))) return false;
        return derive(l, atoms, row, coll, slot);
      }
      if (auto n = estimate(c, row, coll, slot)) {
        atoms.deferred.push_back({c, &row, slot, *n});
        return true;
      }
      std::vector<DocPtr> both;
      if (!resolve_either(c, both, row, coll, slot)) return false;
      atoms.sets.push_back(std::move(both));
      return true;
    }
    case Op::kEq: {
      if (derive_suffix(l, r, atoms, row, coll, slot) || derive_suffix(r, l, atoms, row, coll, slot)) return true;
      if (attribute_path(l, slot, path) && independent(r, slot)) {
        atoms.eqs.emplace_back(path, eval(*r, row));
        return true;
      }
      if (attribute_path(r, slot, path) && independent(l, slot)) {
        atoms.eqs.emplace_back(path, eval(*l, row));
        return true;
      }
      return false;
    }
    case Op::kIn: {
      if (!attribute_path(l, slot, path) || !independent(r, slot)) return false;
      if (auto n = estimate(c, row, coll, slot)) {
        atoms.deferred.push_back({c, &row, slot, *n});
        return true;
      }
      std::vector<DocPtr> found;
      if (!resolve_in(c, found, row, coll, slot)) return false;
      atoms.sets.push_back(std::move(found));
      return true;
    }
    default: return false;
  }
}

// The candidates of `attribute IN list`, each once.
bool Executor::resolve_in(const Expr* c, std::vector<DocPtr>& out, Row& row, Collection& coll, int slot) {
  std::string path;
  attribute_path(c->args[0].get(), slot, path);
  Val list = eval(*c->args[1], row);
  std::vector<DocPtr> found;
  if (list->is_array()) {
    std::unordered_set<std::string> values;
    for (const auto& v : *list) {
      if (!values.insert(canonical(v)).second) continue;
      if (!lookup(coll, path, v, found)) return false;
    }
  }
  std::unordered_set<const StoredDoc*> seen;
  out.clear();
  for (auto& d : found)
    if (seen.insert(d.get()).second) out.push_back(d);
  return true;
}

std::optional<size_t> Executor::count_equal(Collection& coll, const std::string& path, const Json& value) {
  if (path == "_key" || path == "_id") return 1;
  const SecondaryIndex* idx = equality_index(coll, path, value.is_null());
  if (!idx) return std::nullopt;
  std::string prefix;
  SecondaryIndex::append_field(value, prefix);
  return idx->count_prefix(prefix);
}

// Mirrors derive; only forms whose candidates come from index counts are
// estimated (a tail lookup, for one, would cost a pass over its index).
std::optional<size_t> Executor::estimate(const Expr* c, Row& row, Collection& coll, int slot) {
  if (c->kind == ExprKind::kCall) {
    auto found_by = prefix_lookup(c, row, coll, slot);
    if (!found_by) return std::nullopt;
    const auto& [idx, text] = *found_by;
    size_t n = idx->count_text_prefix(text);
    for (const std::string& head : boolean_heads(text)) n += idx->count_prefix(head);
    return n;
  }
  if (c->kind != ExprKind::kBinary) return std::nullopt;
  const Expr* l = c->args[0].get();
  const Expr* r = c->args[1].get();
  std::string path;
  switch (c->op) {
    case Op::kAnd: {  // the smaller side bounds the candidates
      auto a = estimate(l, row, coll, slot);
      auto b = estimate(r, row, coll, slot);
      if (a && b) return std::min(*a, *b);
      return a ? a : b;
    }
    case Op::kOr: {
      if (independent(l, slot) || independent(r, slot)) return std::nullopt;
      auto a = estimate(l, row, coll, slot);
      auto b = estimate(r, row, coll, slot);
      if (!a || !b) return std::nullopt;
      return *a + *b;
    }
    case Op::kEq: {
      auto tail = [](const Expr* e) {
        return e->kind == ExprKind::kCall && e->fn && std::string_view(e->fn->name) == "RIGHT";
      };
      if (tail(l) || tail(r)) return std::nullopt;
      if (attribute_path(l, slot, path) && independent(r, slot)) return count_equal(coll, path, *eval(*r, row));
      if (attribute_path(r, slot, path) && independent(l, slot)) return count_equal(coll, path, *eval(*l, row));
      return std::nullopt;
    }
    case Op::kIn: {
      if (!attribute_path(l, slot, path) || !independent(r, slot)) return std::nullopt;
      Val list = eval(*r, row);
      size_t n = 0;
      if (list->is_array()) {
        std::unordered_set<std::string> values;
        for (const auto& v : *list) {
          if (!values.insert(canonical(v)).second) continue;
          auto m = count_equal(coll, path, v);
          if (!m) return std::nullopt;
          n += *m;
        }
      }
      return n;
    }
    default: return std::nullopt;
  }
}

// The candidates of both branches of the OR `c`.
bool Executor::resolve_either(const Expr* c, std::vector<DocPtr>& out, Row& row, Collection& coll, int slot,
                              const Equalities* outer) {
  std::vector<DocPtr> a, b;
  if (!resolve(c->args[0].get(), a, row, coll, slot, outer) || !resolve(c->args[1].get(), b, row, coll, slot, outer))
    return false;
  std::unordered_set<const StoredDoc*> seen;
  out.clear();
  for (auto* s : {&a, &b})
    for (auto& d : *s)
      if (seen.insert(d.get()).second) out.push_back(d);
  return true;
}

bool Executor::resolve(const Expr* c, std::vector<DocPtr>& out, Row& row, Collection& coll, int slot,
                       const Equalities* outer) {
  Atoms atoms;
  if (!derive(c, atoms, row, coll, slot)) return false;
  return best(atoms, out, coll, nullptr, outer);
}

// Picks the smallest candidate set: sizes are estimated from the indexes
// first, and only the chosen set is materialised.
bool Executor::best(Atoms& atoms, std::vector<DocPtr>& out, Collection& coll, std::vector<std::string>* keys_out,
                    const Equalities* outer) {
  const std::vector<DocPtr>* best_set = nullptr;
  for (const auto& s : atoms.sets)
    if (!best_set || s.size() < best_set->size()) best_set = &s;
  size_t best_size = best_set ? best_set->size() : SIZE_MAX;
  const SecondaryIndex* best_index = nullptr;
  std::string best_prefix;
  const char* best_system = nullptr;
  const Json* best_value = nullptr;

  std::unordered_map<std::string, const Json*> eq;
  for (const auto& [path, v] : atoms.eqs) eq.emplace(path, v.get());
  for (const char* sys : {"_key", "_id"}) {
    auto it = eq.find(sys);
    if (it != eq.end() && best_size > 1) {
      best_size = 1;
      best_system = sys;
      best_value = it->second;
    }
  }
  auto consider = [&](const SecondaryIndex* idx, std::string prefix) {
    size_t n = idx->count_prefix(prefix);
    if (n < best_size) {
      best_size = n;
      best_index = idx;
      best_prefix = std::move(prefix);
      best_system = nullptr;
    }
  };
  if (coll.is_edge()) {
    for (auto [name, idx] : {std::pair{"_from", coll.from_index.get()}, std::pair{"_to", coll.to_index.get()}}) {
      auto it = eq.find(name);
      if (it == eq.end()) continue;
      std::string prefix;
      SecondaryIndex::append_field(*it->second, prefix);
      consider(idx, std::move(prefix));
    }
  }
  for (const auto& idx : coll.indexes) {
    std::string prefix;
    size_t used = 0;
    for (const auto& f : idx->info().fields) {
      auto it = eq.find(f);
      if (it == eq.end() || (idx->info().sparse && it->second->is_null())) break;
      SecondaryIndex::append_field(*it->second, prefix);
      ++used;
    }
    bool partial = idx->info().sparse && used < idx->info().fields.size();  // would miss documents
    if (used > 0 && !partial) consider(idx.get(), std::move(prefix));
  }
  // An OR or IN is looked up only when its count beats the candidates found
  // so far (its lookups read every match).
  std::sort(atoms.deferred.begin(), atoms.deferred.end(),
            [](const auto& a, const auto& b) { return a.count < b.count; });
  std::vector<DocPtr> chosen;
  for (const auto& d : atoms.deferred) {
    if (d.count >= best_size) continue;
    std::vector<DocPtr> found;
    bool looked_up = d.expr->op == Op::kOr ? resolve_either(d.expr, found, *d.row, coll, d.slot, &atoms.eqs)
                                           : resolve_in(d.expr, found, *d.row, coll, d.slot);
    if (!looked_up || found.size() >= best_size) continue;
    chosen = std::move(found);
    best_set = &chosen;
    best_size = chosen.size();
    best_index = nullptr;
    best_system = nullptr;
  }
  // A tail lookup passes over all the entries of its index: worth it only
  // when the candidates found so far outnumber those entries.
  bool by_suffix = false;
  std::vector<std::string> suffix_keys;
  for (const auto& [index, text] : atoms.suffixes) {
    if (index->entry_count() >= best_size) continue;
    std::vector<std::string> keys;
    index->lookup_text_suffix(text, keys);
    if (keys.size() < best_size) {
      best_size = keys.size();
      by_suffix = true;
      suffix_keys = std::move(keys);
    }
  }
  out.clear();
  // Each document has one entry per index: the keys hold no duplicates.
  auto documents = [&](std::vector<std::string>& keys) {
    if (keys_out) {
      *keys_out = std::move(keys);
      return;
    }
    for (const auto& k : keys)
      if (DocPtr d = coll.find(k)) out.push_back(d);
  };
  if (by_suffix) {
    documents(suffix_keys);
    return true;
  }
  if (best_system) return lookup(coll, best_system, *best_value, out);
  if (best_index) {
    std::vector<std::string> keys;
    best_index->lookup_prefix(best_prefix, keys);
    // Other equalities on attributes with an index of their own leave only
    // the keys in their entries: fewer documents to read and test.
    auto narrow = [&](const Equalities& eqs) {
      for (const auto& [path, v] : eqs) {
        const SecondaryIndex* idx = equality_index(coll, path, v->is_null());
        if (!idx || idx == best_index || idx->info().fields.size() != 1) continue;
        std::string entry;
        SecondaryIndex::append_field(*v, entry);
        const std::unordered_set<std::string>* members = idx->entry_keys(entry);
        std::erase_if(keys, [&](const std::string& k) { return !members || !members->count(k); });
      }
    };
    narrow(atoms.eqs);
    if (outer) narrow(*outer);
    documents(keys);
    return true;
  }
  if (!best_set) return false;
  out = *best_set;
  return true;
}

}  // namespace graphdb::aql
