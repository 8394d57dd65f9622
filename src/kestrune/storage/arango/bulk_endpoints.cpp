// Endpoint resolution of a whole batch of relationship ends: the rule of
// resolve_relationship_endpoint (vertices.cpp), with its entity lookups
// asked for all ends at once and its vertex writes made in one statement
// per collection. Entity lookups read only code_entities and the writes go
// to files and symbol_nodes, so gathering the writes after the lookups
// stores what the one-by-one order stores.
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kestrune/storage/arango/client.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"
#include "kestrune/storage/arango/statements.hpp"

namespace kestrune::arango {

namespace {

// The candidate rows of each lookup, as entity_candidates keeps them (rows
// whose id is text), in the order of `lookups`.
std::vector<Json> candidates_of(const ArangoClient& c, const char* statement, const Json& lookups,
                                const Json& repo) {
  std::vector<Json> out(lookups.size(), Json::array());
  if (lookups.empty()) return out;
  // One row per lookup, all read in one reply.
  Json rows = c.aql(statement, Json{{"lookups", lookups}, {"repo", repo}}, lookups.size());
  if (rows.size() != lookups.size()) throw std::runtime_error("lookup rows do not match the lookups");
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].is_array()) continue;
    for (auto& row : rows[i])
      if (row.is_object() && row.contains("id") && row["id"].is_string()) out[i].push_back(std::move(row));
  }
  return out;
}

// The names a stored entity name answers in kEntityCandidatesInFiles: the
// name itself and, when it ends with "]", each part before one of its "["
// ("a[1][2]" answers "a[1][2]", "a" and "a[1]").
std::vector<std::string_view> answered_names(std::string_view name) {
  std::vector<std::string_view> out{name};
  if (name.empty() || name.back() != ']') return out;
  for (size_t at = name.find('['); at != std::string_view::npos; at = name.find('[', at + 1))
    if (at > 0) out.push_back(name.substr(0, at));
  return out;
}

// Rows of kEntitiesOfFiles per reply: [file, name, id] rows are small, and
// the files of one batch seldom hold more entities than this.
constexpr size_t kEntityRowsPerBatch = 1 << 16;

// kEntityCandidatesInFiles' rows, from one read of the files' entities:
// per lookup {name, file} the file's first entity that answers the name
// (its id: the rule reads nothing else of a file-local row).
// nullopt when a stored name is not text (the statement's text functions
// would read it), then the caller asks kEntityCandidatesInFiles itself.
std::optional<std::vector<Json>> first_in_files(const ArangoClient& c, const Json& lookups,
                                                const Json& repo) {
  std::vector<Json> out(lookups.size(), Json::array());
  if (lookups.empty()) return out;
  Json files = Json::array();
  std::unordered_set<std::string> seen;
  for (const auto& q : lookups)
    if (seen.insert(q["file"].get<std::string>()).second) files.push_back(q["file"]);
  Json rows = c.aql(statements::kEntitiesOfFiles, Json{{"files", std::move(files)}, {"repo", repo}},
                    kEntityRowsPerBatch);
  // (file, answered name) -> the first row's id and name.
  std::map<std::pair<std::string_view, std::string_view>, const Json*> first;
  for (const auto& row : rows) {
    if (!row.is_array() || row.size() != 3) return std::nullopt;
    if (!row[1].is_string()) {
      if (row[1].is_null()) continue;  // answers no name
      return std::nullopt;
    }
    if (!row[0].is_string()) continue;  // matches no lookup's file
    std::string_view file = row[0].get_ref<const std::string&>();
    for (std::string_view name : answered_names(row[1].get_ref<const std::string&>()))
      first.try_emplace({file, name}, &row);
  }
  for (size_t i = 0; i < lookups.size(); ++i) {
    auto found = first.find({lookups[i]["file"].get_ref<const std::string&>(),
                             lookups[i]["name"].get_ref<const std::string&>()});
    if (found == first.end()) continue;
    const Json& row = *found->second;
    if (!row[2].is_string()) continue;  // candidates_of drops it
    out[i].push_back(Json{{"id", row[2]}});
  }
  return out;
}

// The ids of lookups by key, each asked once.
class Lookups {
 public:
  // Registers (name, file) and returns its slot.
  size_t add(const std::string& name, const std::optional<std::string>& file) {
    auto [it, fresh] = slots_.try_emplace({name, file.value_or("")}, lookups_.size());
    if (fresh) {
      Json q = {{"name", name}};
      if (file) q["file"] = *file;
      lookups_.push_back(std::move(q));
    }
    return it->second;
  }
  const Json& json() const { return lookups_; }

 private:
  std::map<std::pair<std::string, std::string>, size_t> slots_;
  Json lookups_ = Json::array();
};

}  // namespace

std::optional<std::vector<Endpoint>> ArangoClient::resolve_relationship_endpoints(
    const std::vector<EndpointQuery>& ends, const std::optional<std::string>& repo) {
  const std::string repo_text = repo.value_or("");
  const Json repo_bind = nullable_text(repo);
  // What each end needs: nothing (explicit id), a file vertex, or an entity
  // lookup (then a symbol vertex when none is found).
  enum class Need { kExplicit, kFile, kEntity, kSymbol };
  struct Plan {
    Need need = Need::kSymbol;
    std::string base;   // the searched name of an entity lookup
    size_t local = SIZE_MAX, global = SIZE_MAX;
  };
  std::vector<Plan> plans(ends.size());
  Lookups in_file, anywhere;
  for (size_t i = 0; i < ends.size(); ++i) {
    const EndpointQuery& q = ends[i];
    Plan& p = plans[i];
    if (q.explicit_vertex_id && !q.explicit_vertex_id->empty()) {
      p.need = Need::kExplicit;
      continue;
    }
    if (q.rel_type == "imports" && q.endpoint == "from" &&
        !(q.file_path && !q.file_path->empty() ? *q.file_path : q.entity_name).empty()) {
      p.need = Need::kFile;
      continue;
    }
    if (q.entity_name.empty()) continue;  // no lookup: a symbol vertex
    p.need = Need::kEntity;
    p.base = base_entity_name(q.entity_name);
    if (p.base.empty()) continue;  // entity_candidates asks nothing for it
    if (q.file_path && !q.file_path->empty()) p.local = in_file.add(p.base, q.file_path);
  }
  std::vector<Json> local, global;
  try {
    if (auto rows = first_in_files(*this, in_file.json(), repo_bind))
      local = std::move(*rows);
    else
      local = candidates_of(*this, statements::kEntityCandidatesInFiles, in_file.json(), repo_bind);
    // The repository-wide lookup only for the ends the file-local one left open.
    for (auto& p : plans)
      if (p.need == Need::kEntity && !p.base.empty() && (p.local == SIZE_MAX || local[p.local].empty()))
        p.global = anywhere.add(p.base, std::nullopt);
    global = candidates_of(*this, statements::kEntityCandidatesAnywhere, anywhere.json(), repo_bind);
  } catch (...) {
    caught_error_text();  // cancellation and exit requests are thrown on
    return std::nullopt;
  }

  std::vector<Endpoint> out;
  out.reserve(ends.size());
  // The vertices to write, one per key as batch_bind keeps them (a file
  // vertex as its first end names it, a symbol vertex as its last end does,
  // in the place of that end); most ends name a vertex that an end before
  // named, and are dropped here before a document is made.
  Json files = Json::array();
  std::unordered_set<std::string> file_keys;
  struct Symbol {
    std::string key, name, kind;
  };
  std::vector<std::optional<Symbol>> symbols;  // nullopt: named again by a later end
  std::unordered_map<std::string, size_t> symbol_at;
  for (size_t i = 0; i < ends.size(); ++i) {
    const EndpointQuery& q = ends[i];
    const Plan& p = plans[i];
    if (p.need == Need::kExplicit) {
      out.emplace_back(*q.explicit_vertex_id, endpoint_kind(*q.explicit_vertex_id));
      continue;
    }
    if (p.need == Need::kFile) {
      std::string source = q.file_path && !q.file_path->empty() ? *q.file_path : q.entity_name;
      std::string key = file_key(source, repo_text);
      out.emplace_back("files/" + key, "file");
      if (file_keys.insert(key).second) files.push_back(file_node_doc(key, source, repo_text));
      continue;
    }
    if (p.need == Need::kEntity) {
      // resolve_entity_vertex: the file's first entity of the name, else the
      // one entity of the name in the repository, or the first of several
      // that share one file; candidates in several files are ambiguous.
      std::optional<std::string> id;
      if (p.local != SIZE_MAX && !local[p.local].empty()) {
        id = local[p.local][0]["id"].get<std::string>();
      } else if (p.global != SIZE_MAX && !global[p.global].empty()) {
        const Json& candidates = global[p.global];
        std::string first_file = json_text(candidates[0].value("file", Json()));
        bool one_file = true;
        for (const auto& cand : candidates) one_file = one_file && json_text(cand.value("file", Json())) == first_file;
        if (one_file) id = candidates[0]["id"].get<std::string>();
      }
      if (id) {
        out.emplace_back(*id, "code_entity");
        continue;
      }
    }
    std::string kind = q.rel_type == "imports" ? "module" : "symbol";
    std::string name = base_entity_name(q.entity_name);
    std::string key = symbol_key(name, repo_text, kind);
    out.emplace_back("symbol_nodes/" + key, "symbol");
    auto [at, fresh] = symbol_at.try_emplace(key, symbols.size());
    if (!fresh) {
      symbols[at->second].reset();
      at->second = symbols.size();
    }
    symbols.push_back(Symbol{std::move(key), std::move(name), std::move(kind)});
  }
  Json symbol_docs = Json::array();
  for (auto& sym : symbols) {
    if (!sym) continue;
    Json doc = {{"_key", std::move(sym->key)}, {"name", std::move(sym->name)}, {"kind", std::move(sym->kind)}};
    if (!repo_text.empty()) doc["repo"] = repo_text;
    symbol_docs.push_back(std::move(doc));
  }

  // One write per key: an existing file vertex keeps what its first writer
  // stored; a symbol vertex takes the fields of the last end that named it.
  try {
    if (!files.empty()) aql(statements::kInsertFileNodes, batch_bind("files", std::move(files), true));
    if (!symbol_docs.empty())
      aql(statements::kUpsertSymbols, batch_bind("symbols", std::move(symbol_docs), false));
  } catch (...) {
    caught_error_text();
    return std::nullopt;
  }
  return out;
}

}  // namespace kestrune::arango
