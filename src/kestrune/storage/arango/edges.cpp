// Relationship edges and file-contains edges, one at a time (existence test,
// then update or insert) or in batches (one UPSERT statement).
#include <nanobind/stl/string.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kestrune/core/json/text.hpp"
#include "kestrune/core/py/gil.hpp"
#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/client.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"
#include "kestrune/storage/arango/statements.hpp"

namespace kestrune::arango {

namespace {

bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > 254) return false;
  for (unsigned char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok && std::string_view("_-.@()+,=;$!*'%:").find(static_cast<char>(c)) ==
                   std::string_view::npos)
      return false;
  }
  return true;
}

bool valid_collection_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  if (!((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z') || name[0] == '_'))
    return false;
  for (unsigned char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

bool valid_document_id(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return false;
  return valid_collection_name(s.substr(0, slash)) && valid_key(s.substr(slash + 1));
}

// One bad edge must not fail the statement that carries the others: edges
// the server would refuse are dropped before sending.
void check_edge(std::string_view key, std::string_view from, std::string_view to) {
  if (!valid_key(key)) throw std::invalid_argument("invalid edge key '" + std::string(key) + "'");
  for (auto [end, id] : {std::pair{"_from", from}, std::pair{"_to", to}})
    if (!valid_document_id(id))
      throw std::invalid_argument(std::string("invalid ") + end + " vertex id '" + std::string(id) + "'");
}

// A string literal as the wire writer writes it (bytes that are not UTF-8
// replaced).
void append_text(std::string& out, std::string_view text) {
  if (json::valid_utf8(text)) {
    json::append_utf8_string(out, text);
    return;
  }
  std::string repaired;
  json::append_valid_utf8(repaired, text);
  json::append_utf8_string(out, repaired);
}

// The explicit vertex id of a caller: None or a false value means none.
std::optional<std::string> explicit_id(nb::handle v) {
  if (!truthy(v)) return std::nullopt;
  if (!nb::isinstance<nb::str>(v)) throw nb::type_error("vertex id must be text");
  return nb::cast<std::string>(v);
}

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

Json relationship_doc(const std::string& key, const Endpoint& from, const Endpoint& to,
                      const std::string& from_name, const std::string& to_name,
                      const Json& type, const std::string& rel_type) {
  return Json{{"_key", key},
              {"_from", from.first},
              {"_to", to.first},
              {"from_name", from_name},
              {"to_name", to_name},
              {"type", type},
              {"from_kind", from.second},
              {"to_kind", to.second},
              {"resolution_status",
               ArangoClient::relationship_resolution_status(from.second, to.second, rel_type)}};
}

std::string contains_key(const std::string& repo, const std::string& file_path,
                         const std::string& entity_id) {
  std::string raw = repo.empty() ? file_path : repo + "__" + file_path;
  return ArangoClient::sanitize_key(raw + "_contains_" + entity_id);
}

Json contains_doc(const std::string& key, const std::string& from, const std::string& entity_id,
                  const std::string& repo) {
  Json doc = {{"_key", key},
              {"_from", from},
              {"_to", "code_entities/" + entity_id},
              {"type", "contains"}};
  if (!repo.empty()) doc["repo"] = repo;
  return doc;
}

using statements::kUpsertFileContains;
using statements::kUpsertRelationships;

// Existence test, then partial update or insert, as one guarded write of
// the document that `build` gives (its conversion belongs to the write, as
// the serialisation does in a driver). `failure` is the debug line, with
// "%s" for the key and the error.
template <class Build>
void upsert_one(driver::Collection& collection, const std::string& key, Build&& build,
                const char* failure) {
  try {
    Json doc = build();
    if (collection.has(key)) {
      collection.update(doc);
    } else {
      collection.insert(doc);
    }
  } catch (...) {
    std::string err = caught_error_text();
    logger().debug(failure, key, err);
  }
}

}  // namespace

void ArangoClient::add_relationship(nb::handle from_entity, nb::handle to_entity,
                                    nb::handle rel_type, nb::handle metadata,
                                    nb::handle from_vertex_id, nb::handle to_vertex_id) {
  driver::Collection relationships = db()->collection("relationships");
  nb::dict meta = nb::steal<nb::dict>(PyDict_New());
  if (truthy(metadata) && PyDict_Merge(meta.ptr(), metadata.ptr(), 1) < 0) throw nb::python_error();
  std::string repo = text_or_empty(meta.attr("get")("repo"));
  std::string file = text_or_empty(meta.attr("get")("file"));
  nb::object line_value = meta.attr("get")("line");
  int64_t line = truthy(line_value) ? to_int(line_value) : 0;
  std::string type = nb::cast<std::string>(rel_type);

  std::string from_name = canonical_relationship_from_entity(text_or_empty(from_entity), type, file);
  std::string to_name = text_or_empty(to_entity);
  Endpoint from = resolve_relationship_endpoint("from", from_name, type, non_empty(repo),
                                                non_empty(file), explicit_id(from_vertex_id));
  Endpoint to = resolve_relationship_endpoint("to", to_name, type, non_empty(repo),
                                              non_empty(file), explicit_id(to_vertex_id));
  std::string key = relationship_edge_key(repo, file, std::to_string(line), from_name, type, to_name);
  Json computed = relationship_doc(key, from, to, from_name, to_name, type, type);
  upsert_one(relationships, key, [&] {
    Json doc = std::move(computed);
    // The caller's metadata is stored as given, except the explicit ids and
    // system attributes, which would change the edge's identity or ends.
    for (auto [k, v] : meta) {
      std::string name = text(k);
      if (name == "from_vertex_id" || name == "to_vertex_id" || (!name.empty() && name[0] == '_'))
        continue;
      doc[name] = py::to_json(v);
    }
    return doc;
  }, "Failed to upsert relationship edge %s: %s");
}

namespace {

// One item of a relationship batch as read (RelationshipInput).
struct BatchItem {
  std::string type, file, target, from_name;
  int64_t line = 0;
  std::optional<std::string> from_id, to_id;
  std::string error;  // set: the item is dropped with this text
};

// The keys of an item as interned strings, made once (the GIL is held).
struct ItemKeys {
  nb::handle type, file, line, from_entity, to_entity, from_vertex_id, to_vertex_id;
};

const ItemKeys& item_keys() {
  static const ItemKeys keys = [] {
    auto key = [](const char* text) {
      PyObject* s = PyUnicode_InternFromString(text);
      if (!s) throw nb::python_error();
      return nb::handle(s);  // kept for the life of the process
    };
    return ItemKeys{key("type"), key("file"), key("line"), key("from_entity"), key("to_entity"),
                    key("from_vertex_id"), key("to_vertex_id")};
  }();
  return keys;
}

BatchItem read_batch_item(nb::handle item) {
  BatchItem it;
  // item.get(key); a plain dict is read without calling its method.
  bool plain = PyDict_CheckExact(item.ptr());
  nb::object method = plain ? nb::object() : item.attr("get");
  auto get = [&](nb::handle key) -> nb::object {
    if (!plain) return method(key);
    PyObject* value = PyDict_GetItemWithError(item.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw nb::python_error();
    return value ? nb::borrow<nb::object>(value) : nb::none();
  };
  const ItemKeys& k = item_keys();
  it.type = text_or_empty(get(k.type));
  it.file = text_or_empty(get(k.file));
  nb::object line_value = get(k.line);
  it.line = truthy(line_value) ? to_int(line_value) : 0;
  std::string source = text_or_empty(get(k.from_entity));
  it.target = text_or_empty(get(k.to_entity));
  it.from_id = explicit_id(get(k.from_vertex_id));
  it.to_id = explicit_id(get(k.to_vertex_id));
  it.from_name = ArangoClient::canonical_relationship_from_entity(source, it.type, it.file);
  return it;
}

// A prepared batch edge: its key, ends and status, and the item it came from.
struct BatchEdge {
  std::string key;
  Endpoint from, to;
  const BatchItem* item;
  std::string status;
};

// The wire text of a batch edge: relationship_doc's fields, then repo, file
// and line when the batch has them; written from its parts, so that a batch
// of many thousands of edges builds no document trees.
void append_edge(std::string& out, const BatchEdge& e, const std::optional<std::string>& repo_json) {
  bool first = true;
  auto field = [&out, &first](const char* name, std::string_view value) {
    out += first ? "{\"" : ",\"";
    first = false;
    out += name;
    out += "\":";
    append_text(out, value);
  };
  field("_key", e.key);
  field("_from", e.from.first);
  field("_to", e.to.first);
  field("from_name", e.item->from_name);
  field("to_name", e.item->target);
  field("type", e.item->type);
  field("from_kind", e.from.second);
  field("to_kind", e.to.second);
  field("resolution_status", e.status);
  if (repo_json) out += ",\"repo\":" + *repo_json;
  if (!e.item->file.empty()) field("file", e.item->file);
  if (e.item->line != 0) out += ",\"line\":" + std::to_string(e.item->line);
  out += '}';
}

// Batches of at least this many items are prepared on a few threads: keys,
// checks and wire text are text work that needs neither Python nor order.
constexpr size_t kParallelItems = 4096;

// The number of slices [0, n) is cut into: one per thread, up to four.
size_t slice_count(size_t n) {
  if (n < kParallelItems) return 1;
  return std::clamp<size_t>(std::min<size_t>(std::thread::hardware_concurrency(), n / kParallelItems), 1, 4);
}

// fn(slice, begin, end) for each of `slices` slices of [0, n), all at once,
// with the GIL released (`fn` touches no Python object). The first error of
// a slice is thrown once all are done.
template <class Fn>
void for_slices(size_t n, size_t slices, Fn&& fn) {
  slices = std::max<size_t>(slices, 1);
  size_t per = (n + slices - 1) / slices;
  std::vector<std::exception_ptr> errors(slices);
  auto run = [&fn, &errors, n, per](size_t k) {
    try {
      fn(k, std::min(n, k * per), std::min(n, (k + 1) * per));
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  {
    std::optional<py::ReleaseGil> unlocked;
    if (slices > 1 && Py_IsInitialized() && PyGILState_Check()) unlocked.emplace();
    std::vector<std::thread> pool;
    for (size_t k = 1; k < slices; ++k) pool.emplace_back(run, k);
    run(0);
    for (auto& thread : pool) thread.join();
  }
  for (auto& error : errors)
    if (error) std::rethrow_exception(error);
}

// The cursor request of kUpsertRelationships over `edges`, all of them: items
// that share a key are sent as they are, and the server's upsert decides
// (each one sees the statement's earlier writes, so the last one stands).
std::string edge_batch_request(const std::vector<BatchEdge>& edges, const std::optional<std::string>& repo_json) {
  std::vector<const BatchEdge*> kept;
  kept.reserve(edges.size());
  for (const BatchEdge& edge : edges) kept.push_back(&edge);
  // Each slice's edges, comma-separated; the slices are joined in order.
  std::vector<std::string> parts(slice_count(kept.size()));
  for_slices(kept.size(), parts.size(), [&](size_t k, size_t begin, size_t end) {
    std::string& out = parts[k];
    out.reserve((end - begin) * 400);
    for (size_t i = begin; i < end; ++i) {
      if (i > begin) out += ',';
      append_edge(out, *kept[i], repo_json);
    }
  });
  std::string out = "{\"query\":";
  append_text(out, kUpsertRelationships);
  out += ",\"bindVars\":{\"edges\":[";
  size_t size = out.size() + 64;
  for (const auto& part : parts) size += part.size() + 1;
  out.reserve(size);
  bool first = true;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!first) out += ',';
    first = false;
    out += part;
  }
  // One row per edge written, all read in one reply.
  out += "]},\"batchSize\":" + std::to_string(std::max<size_t>(kept.size(), 1)) + '}';
  return out;
}

}  // namespace

// The items' ends are resolved together (resolve_relationship_endpoints);
// when that fails, one by one as before, which logs each item's own error.
int64_t ArangoClient::add_relationships_batch(nb::handle relationships, nb::handle repo) {
  if (!truthy(relationships)) return 0;
  std::string repo_text = text_or_empty(repo);
  std::optional<std::string> repo_opt = non_empty(repo_text);
  std::vector<BatchItem> items;
  for (nb::handle item : relationships) {
    BatchItem it;
    try {
      it = read_batch_item(item);
    } catch (...) {
      it = BatchItem();
      it.error = caught_error_text();
    }
    items.push_back(std::move(it));
  }

  std::vector<EndpointQuery> ends;
  for (const auto& it : items) {
    if (!it.error.empty()) continue;
    ends.push_back({"from", it.from_name, it.type, non_empty(it.file), it.from_id});
    ends.push_back({"to", it.target, it.type, non_empty(it.file), it.to_id});
  }
  std::optional<std::vector<Endpoint>> resolved;
  if (!ends.empty()) resolved = resolve_relationship_endpoints(ends, repo_opt);

  // The call's repository as stored on every edge.
  std::optional<std::string> repo_json;
  if (!repo_text.empty()) repo_json = py::dumps_wire(py::to_json(repo));
  std::vector<BatchEdge> edges;
  if (resolved) {
    // Each item's edge or error text, made on a few threads from its
    // resolved ends; the errors are logged in the items' order after.
    std::vector<size_t> first_end(items.size());
    size_t next_end = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      first_end[i] = next_end;
      if (items[i].error.empty()) next_end += 2;
    }
    std::vector<std::optional<BatchEdge>> made(items.size());
    std::vector<std::string> errors(items.size());
    for_slices(items.size(), slice_count(items.size()), [&](size_t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const BatchItem& it = items[i];
        if (!it.error.empty()) {
          errors[i] = it.error;
          continue;
        }
        try {
          Endpoint from = std::move((*resolved)[first_end[i]]);  // each end is read once
          Endpoint to = std::move((*resolved)[first_end[i] + 1]);
          std::string key = relationship_edge_key(repo_text, it.file, std::to_string(it.line), it.from_name,
                                                  it.type, it.target);
          check_edge(key, from.first, to.first);
          std::string status = relationship_resolution_status(from.second, to.second, it.type);
          made[i].emplace(BatchEdge{std::move(key), std::move(from), std::move(to), &it, std::move(status)});
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      }
    });
    edges.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (made[i]) edges.push_back(std::move(*made[i]));
      else logger().debug("Failed to prepare relationship edge: %s", errors[i]);
    }
  } else {
    for (const auto& it : items) {
      try {
        if (!it.error.empty()) throw std::runtime_error(it.error);
        Endpoint from = resolve_relationship_endpoint("from", it.from_name, it.type, repo_opt,
                                                      non_empty(it.file), it.from_id);
        Endpoint to = resolve_relationship_endpoint("to", it.target, it.type, repo_opt, non_empty(it.file),
                                                    it.to_id);
        std::string key = relationship_edge_key(repo_text, it.file, std::to_string(it.line), it.from_name,
                                                it.type, it.target);
        check_edge(key, from.first, to.first);
        std::string status = relationship_resolution_status(from.second, to.second, it.type);
        edges.push_back({std::move(key), std::move(from), std::move(to), &it, std::move(status)});
      } catch (...) {
        std::string err = caught_error_text();
        logger().debug("Failed to prepare relationship edge: %s", err);
      }
    }
  }
  if (edges.empty()) return 0;
  try {
    std::string request = edge_batch_request(edges, repo_json);
    return static_cast<int64_t>(db()->aql_request(request).size());
  } catch (...) {
    std::string err = caught_error_text();
    logger().debug("Failed to batch upsert relationship edges: %s", err);
    return 0;
  }
}

void ArangoClient::add_file_contains_edge(nb::handle file_path, nb::handle entity_id,
                                          nb::handle repo) {
  auto database = db();
  if (!database->has_collection("file_contains")) return;
  driver::Collection edges = database->collection("file_contains");
  std::string repo_text = text_or_empty(repo);
  std::string path = text(file_path);
  std::string entity = text(entity_id);
  std::string from = ensure_file_node(path, repo_text);
  std::string key = contains_key(repo_text, path, entity);
  upsert_one(edges, key, [&] { return contains_doc(key, from, entity, repo_text); },
             "Failed to upsert file_contains edge %s: %s");
}

int64_t ArangoClient::add_file_contains_edges_batch(nb::handle edges) {
  if (!truthy(edges)) return 0;
  auto database = db();
  if (!database->has_collection("file_contains")) return 0;

  struct Item {
    std::string path, entity, repo;
  };
  std::vector<Item> items;
  std::vector<std::pair<std::string, std::string>> vertices;  // path -> repo of its first item
  for (nb::handle item : edges) {
    PyObject* t = PySequence_Tuple(item.ptr());
    if (!t) {
      PyErr_Clear();
      throw nb::type_error(("cannot unpack non-iterable " + std::string(Py_TYPE(item.ptr())->tp_name) +
                            " object").c_str());
    }
    nb::tuple parts = nb::steal<nb::tuple>(t);
    if (parts.size() < 3)
      throw nb::value_error(("not enough values to unpack (expected 3, got " +
                             std::to_string(parts.size()) + ")").c_str());
    if (parts.size() > 3) throw nb::value_error("too many values to unpack (expected 3)");
    Item it{text(parts[0]), text(parts[1]), text_or_empty(parts[2])};
    bool seen = false;
    for (const auto& v : vertices) seen = seen || v.first == it.path;
    if (!seen) vertices.emplace_back(it.path, it.repo);
    items.push_back(std::move(it));
  }
  ensure_file_nodes(vertices);

  Json docs = Json::array();
  for (const auto& it : items) {
    Json doc = contains_doc(contains_key(it.repo, it.path, it.entity),
                            file_vertex_id(it.path, it.repo), it.entity, it.repo);
    try {
      check_edge(doc["_key"].get_ref<const std::string&>(), doc["_from"].get_ref<const std::string&>(),
                 doc["_to"].get_ref<const std::string&>());
    } catch (const std::exception& e) {
      logger().debug("Failed to prepare relationship edge: %s", std::string(e.what()));
      continue;
    }
    docs.push_back(std::move(doc));
  }
  if (docs.empty()) return 0;
  try {
    Json bind = Json::object();
    bind["edges"] = std::move(docs);  // items that share a key included, as for relationships
    return static_cast<int64_t>(aql(kUpsertFileContains, std::move(bind)).size());
  } catch (...) {
    std::string err = caught_error_text();
    logger().debug("Failed to batch upsert file_contains edges: %s", err);
    return 0;
  }
}

}  // namespace kestrune::arango
