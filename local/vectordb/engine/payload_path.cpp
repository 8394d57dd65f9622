/*
 * Parses payload keys into paths, gathers the values a path selects, and trims payloads for
 * replies. For trimming, the requested keys are merged once into a tree, and include or exclude
 * then walks that tree and each payload side by side. values_at returns pointers into the payload
 * it was given, so that payload must outlive them. The parser relies on format_error leaving by
 * exception, since the code after a failed check uses what was checked.
 */
#include "payload_path.hpp"

#include "api_error.hpp"

namespace vectordb {

// Each round reads a name up to the next dot or bracket, then the brackets behind it:
// "list[0].name" gives Key `list`, Index 0, Key `name`.
PayloadPath parse_payload_path(const std::string& key) {
  PayloadPath path;
  size_t i = 0;
  auto fail = [&] { format_error("invalid payload key `" + key + "`"); };
  if (key.empty()) fail();
  while (i < key.size()) {
    size_t end = key.find_first_of(".[", i);
    std::string name = key.substr(i, end == std::string::npos ? std::string::npos : end - i);
    // A part may lack a name only if it starts with a bracket and something precedes it. So "[0]"
    // and "a..b" fail, while "a.[0]" gives the same path as "a[0]".
    if (name.empty() && (path.empty() || key[i] != '[')) fail();
    if (!name.empty()) path.push_back(PathItem{PathItem::Key, name, 0});
    if (end == std::string::npos) break;
    i = end;
    while (i < key.size() && key[i] == '[') {
      size_t close = key.find(']', i);
      if (close == std::string::npos) fail();
      std::string inside = key.substr(i + 1, close - i - 1);
      if (inside.empty()) {
        path.push_back(PathItem{PathItem::Wildcard, {}, 0});
      } else {
        // Eighteen digits fit in 64 bits, so stoull cannot throw out of range.
        if (inside.find_first_not_of("0123456789") != std::string::npos || inside.size() > 18) fail();
        path.push_back(PathItem{PathItem::Index, {}, std::stoull(inside)});
      }
      i = close + 1;
    }
    if (i < key.size()) {
      // After a bracket only a dot, another bracket or the end may follow: "a[0]b" fails here, and
      // "a." fails at the check below.
      if (key[i] != '.') fail();
      ++i;
      if (i == key.size()) fail();
    }
  }
  return path;
}

namespace {

// Follows one path item per call. A missing key, an index past the end or a value of the wrong
// type adds nothing: "a[].b" on {"a":[{"b":1},{"c":2},{"b":3}]} yields 1 and 3.
void collect(const Json& data, const PayloadPath& path, size_t at, bool flat, std::vector<const Json*>& out) {
  if (at == path.size()) {
    // Unpacks one level only: [[1],[2]] contributes [1] and [2], and an empty array contributes
    // nothing.
    if (flat && data.is_array()) {
      for (const auto& item : data) out.push_back(&item);
    } else {
      out.push_back(&data);
    }
    return;
  }
  const PathItem& item = path[at];
  switch (item.kind) {
    case PathItem::Key:
      if (data.is_object()) {
        auto it = data.find(item.key);
        if (it != data.end()) collect(*it, path, at + 1, flat, out);
      }
      break;
    case PathItem::Index:
      if (data.is_array() && item.index < data.size()) collect(data[item.index], path, at + 1, flat, out);
      break;
    case PathItem::Wildcard:
      if (data.is_array())
        for (const auto& element : data) collect(element, path, at + 1, flat, out);
      break;
  }
}

// "a.b", "c[]" -> {"a": {"b": true}, "c": {"[]": true}}; a shorter path wins.
Json selector_tree(const Json& keys) {
  Json tree = Json::object();
  for (const auto& k : keys) {
    if (!k.is_string()) format_error("with_payload: keys must be strings");
    PayloadPath path = parse_payload_path(k.get<std::string>());
    Json* node = &tree;
    for (size_t i = 0; i < path.size(); ++i) {
      std::string part;
      if (path[i].kind == PathItem::Key) part = path[i].key;
      else if (path[i].kind == PathItem::Wildcard) part = "[]";
      else part.append("#").append(std::to_string(path[i].index));
      // Assigning true replaces any subtree, so "a.b" followed by "a" leaves {"a": true}.
      if (i + 1 == path.size()) {
        (*node)[part] = true;
        break;
      }
      Json& next = (*node)[part];
      // The opposite order: "a" is already chosen whole, so "a.b" must not narrow it.
      if (next.is_boolean()) break;
      // operator[] creates a missing member as null, which marks a node not visited before.
      if (next.is_null()) next = Json::object();
      node = &next;
    }
  }
  return tree;
}

// Keeps what the tree names; true copies a value whole, a subtree recurses. With {"a":{"b":true}},
// {"a":{"b":1,"c":2},"d":3} becomes {"a":{"b":1}}.
Json include(const Json& value, const Json& tree) {
  if (value.is_object()) {
    Json result = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto sub = tree.find(it.key());
      if (sub == tree.end()) continue;
      result[it.key()] = sub->is_boolean() ? it.value() : include(it.value(), *sub);
    }
    return result;
  }
  if (value.is_array()) {
    auto sub = tree.find("[]");
    if (sub == tree.end()) return Json::array();
    if (sub->is_boolean()) return value;
    Json result = Json::array();
    for (const auto& item : value) result.push_back(include(item, *sub));
    return result;
  }
  return value;
}

// The mirror of include: a member not in the tree stays, one marked true goes, and one with a
// subtree is trimmed inside. Excluding "list[]" empties the array but keeps the key `list`.
Json exclude(const Json& value, const Json& tree) {
  if (value.is_object()) {
    Json result = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto sub = tree.find(it.key());
      if (sub == tree.end()) result[it.key()] = it.value();
      else if (!sub->is_boolean()) result[it.key()] = exclude(it.value(), *sub);
    }
    return result;
  }
  if (value.is_array()) {
    auto sub = tree.find("[]");
    if (sub == tree.end()) return value;
    if (sub->is_boolean()) return Json::array();
    Json result = Json::array();
    for (const auto& item : value) result.push_back(exclude(item, *sub));
    return result;
  }
  return value;
}

}  // namespace

void values_at(const Json& payload, const PayloadPath& path, bool flat, std::vector<const Json*>& out) {
  collect(payload, path, 0, flat, out);
}

PayloadSelector PayloadSelector::from_json(const Json* spec, bool fallback) {
  PayloadSelector s;
  if (!spec || spec->is_null()) {
    s.mode_ = fallback ? All : None;
  } else if (spec->is_boolean()) {
    s.mode_ = spec->get<bool>() ? All : None;
  } else if (spec->is_array()) {
    s.mode_ = Include;
    s.tree_ = selector_tree(*spec);
  } else if (spec->is_object() && spec->size() == 1 && spec->contains("include") && (*spec)["include"].is_array()) {
    s.mode_ = Include;
    s.tree_ = selector_tree((*spec)["include"]);
  } else if (spec->is_object() && spec->size() == 1 && spec->contains("exclude") && (*spec)["exclude"].is_array()) {
    s.mode_ = Exclude;
    s.tree_ = selector_tree((*spec)["exclude"]);
  } else {
    // Also reached by an object with both "include" and "exclude", as the branches above require
    // exactly one member.
    format_error("with_payload: data did not match any variant of untagged enum WithPayloadInterface");
  }
  return s;
}

Json PayloadSelector::apply(const Json& payload) const {
  switch (mode_) {
    case All: return payload;
    case Include: return include(payload, tree_);
    case Exclude: return exclude(payload, tree_);
    case None: break;
  }
  // Null rather than an empty object, which is what include returns when nothing matches.
  return Json();
}

}  // namespace vectordb
