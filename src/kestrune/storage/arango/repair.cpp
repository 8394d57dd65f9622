// Re-resolution of relationship endpoints in place, and removal of symbol
// vertices that no relationship edge uses.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <set>

#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/client.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"

namespace kestrune::arango {

namespace {

// Shared by both candidate queries so that repair_candidate can read a row from either. The names
// before the colons must match the ones it looks up.
const char* kCandidateFields =
    "key: r._key, from_name: r.from_name, to_name: r.to_name, type: r.type, repo: r.repo, "
    "file: r.file, current_from: r._from, current_to: r._to, current_from_kind: r.from_kind, "
    "current_to_kind: r.to_kind, current_status: r.resolution_status";

// A null @repo selects edges of all repositories. An edge qualifies when an endpoint document is
// gone, when a kind attribute is absent, or when it has one of the five listed types and still
// ends at a symbol, which a fresh lookup may now resolve differently.
std::string full_candidates() {
  return std::string(
             "FOR r IN relationships\n"
             "FILTER @repo == null OR r.repo == @repo\n"
             "FILTER DOCUMENT(r._from) == null OR DOCUMENT(r._to) == null OR !HAS(r, \"from_kind\") "
             "OR !HAS(r, \"to_kind\") OR (r.type IN [\"calls\", \"inherits\", \"embeds\", "
             "\"instantiates\", \"tests\"] AND (r.from_kind == \"symbol\" OR r.to_kind == \"symbol\"))\n"
             "LIMIT @limit\n"
             "RETURN { ") +
         kCandidateFields + " }";
}

// Each row carries the reasons it matched, so the caller can count them. Dangling edges and
// missing metadata admit a row only when @include_dangling is true, but their flags are returned
// either way: an edge picked for its file can still report reason_dangling. An empty file or name
// list matches nothing, and metadata here includes resolution_status, which the full query does
// not test.
std::string scoped_candidates() {
  return std::string(
             "FOR r IN relationships\n"
             "FILTER @repo == null OR r.repo == @repo\n"
             "LET is_dangling = DOCUMENT(r._from) == null OR DOCUMENT(r._to) == null\n"
             "LET is_missing_metadata = !HAS(r, \"from_kind\") OR !HAS(r, \"to_kind\") OR "
             "!HAS(r, \"resolution_status\")\n"
             "LET matches_file = LENGTH(@changed_files) > 0 AND r.file IN @changed_files\n"
             "LET matches_name = LENGTH(@impacted_names) > 0 AND (r.from_name IN @impacted_names OR "
             "r.to_name IN @impacted_names)\n"
             "FILTER (@include_dangling AND (is_dangling OR is_missing_metadata)) OR matches_file OR "
             "matches_name\n"
             "LIMIT @limit\n"
             "RETURN { ") +
         kCandidateFields +
         ", reason_dangling: is_dangling, reason_missing_metadata: is_missing_metadata, "
         "reason_changed_file: matches_file, reason_impacted_name: matches_name }";
}

// Follows Python's truth rules: null, false, 0, "" and empty arrays or objects are false, while
// the string "0" is true. The default branch handles the containers.
bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return v.get<double>() != 0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    default: return !v.empty();
  }
}

// "" for a missing or false value, else its text form.
std::string field_or_empty(const Json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !json_truthy(*it)) return std::string();
  return json_text(*it);
}

// nullopt for a missing or null value, else its text form.
std::optional<std::string> field_or_null(const Json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || it->is_null()) return std::nullopt;
  return json_text(*it);
}

// The stored value in text form; missing or null gives "".
std::string stored(const Json& row, const char* name) {
  // Unlike field_or_empty, this keeps false values, so a stored 0 reads as "0". The comparison
  // with freshly resolved values then sees what the edge really holds.
  auto it = row.find(name);
  if (it == row.end() || it->is_null()) return std::string();
  return json_text(*it);
}

// Zero and negative limits become 1, so a caller cannot pass 0 to mean "no limit".
int64_t at_least_one(int64_t limit) { return limit > 1 ? limit : 1; }

// Texts of a caller's collection, stripped, empty ones dropped.
std::vector<std::string> stripped_texts(nb::handle values) {
  std::vector<std::string> out;
  if (values.is_none()) return out;
  for (nb::handle v : values) {
    std::string s(strip_text(text_or_blank(v)));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

Json sorted_unique(std::vector<std::string> v) {
  // std::unique removes only neighbouring duplicates, so the sort has to come first: b, a, b
  // becomes a, b.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  Json out = Json::array();
  for (auto& s : v) out.push_back(std::move(s));
  return out;
}

}  // namespace

// Resolves both endpoint names afresh and writes the edge only if something differs. The result is
// "noop", "updated" or "failed", and callers compare these exact texts. An ordinary error is
// logged and reported as "failed" so the rest of the batch goes on; errors that caught_error_text
// throws on, such as cancellation, end the batch.
const char* ArangoClient::repair_candidate(driver::Collection& relationships,
                                           const Json& candidate) {
  std::string type = field_or_empty(candidate, "type");
  std::optional<std::string> repo = field_or_null(candidate, "repo");
  std::optional<std::string> file = field_or_null(candidate, "file");
  std::string from_name = field_or_empty(candidate, "from_name");
  std::string to_name = field_or_empty(candidate, "to_name");
  // Read before the try block so that the handler can name the edge in its log line.
  Json key = candidate.value("key", Json());
  try {
    Endpoint from = resolve_relationship_endpoint("from", from_name, type, repo, file, std::nullopt);
    Endpoint to = resolve_relationship_endpoint("to", to_name, type, repo, file, std::nullopt);
    std::string status = relationship_resolution_status(from.second, to.second, type);
    // All five stored values must agree to skip the write. A missing resolution_status reads as
    // "", which cannot equal the computed status because that contains at least ":" and "_to_", so
    // such an edge is rewritten.
    if (stored(candidate, "current_from") == from.first &&
        stored(candidate, "current_to") == to.first &&
        stored(candidate, "current_from_kind") == from.second &&
        stored(candidate, "current_to_kind") == to.second &&
        stored(candidate, "current_status") == status)
      return "noop";
    // The first part of each endpoint is the vertex id and the second its kind. Ids, kinds and
    // status go out in one update, so they change together.
    relationships.update(Json{{"_key", key},
                              {"_from", from.first},
                              {"_to", to.first},
                              {"from_kind", from.second},
                              {"to_kind", to.second},
                              {"resolution_status", status}});
    return "updated";
  } catch (...) {
    std::string err = caught_error_text();
    logger().debug("Failed to reconcile relationship edge %s: %s", json_text(key), err);
    return "failed";
  }
}

int64_t ArangoClient::reconcile_relationship_endpoints(nb::handle repo, int64_t limit) {
  // The limit caps the candidates examined, not the edges changed, so a return of 0 can also mean
  // that every candidate was already right or failed.
  Json rows = aql(full_candidates(), Json{{"repo", py::to_json(repo)}, {"limit", at_least_one(limit)}});
  int64_t updated = 0;
  bool any = false;
  for (const auto& r : rows) any = any || r.is_object();
  // With no usable row there is no need to open the collection.
  if (!any) return 0;
  driver::Collection relationships = db()->collection("relationships");
  for (const auto& candidate : rows)
    if (candidate.is_object() && std::string(repair_candidate(relationships, candidate)) == "updated")
      ++updated;
  return updated;
}

nb::dict ArangoClient::reconcile_relationship_endpoints_scoped(nb::handle repo,
                                                               nb::handle changed_files,
                                                               nb::handle impacted_names,
                                                               nb::handle include_dangling,
                                                               int64_t limit) {
  Json files = sorted_unique(stripped_texts(changed_files));
  std::vector<std::string> names;
  for (auto& n : stripped_texts(impacted_names)) {
    // Names are reduced to their base before duplicates are removed, so "run[1]" and "run[2]"
    // become a single "run". Text such as "[3]" has an empty base, hence the second check for
    // empty names.
    std::string base = base_entity_name(n);
    if (!base.empty()) names.push_back(std::move(base));
  }
  Json bind = {{"repo", py::to_json(repo)},
               {"changed_files", std::move(files)},
               {"impacted_names", sorted_unique(std::move(names))},
               {"include_dangling", py::to_json(include_dangling)},
               {"limit", at_least_one(limit)}};
  Json rows = aql(scoped_candidates(), bind);
  Json candidates = Json::array();
  for (auto& r : rows)
    if (r.is_object()) candidates.push_back(std::move(r));

  int64_t updated = 0, noop = 0, dangling = 0, missing = 0, changed = 0, impacted = 0;
  if (!candidates.empty()) {
    driver::Collection relationships = db()->collection("relationships");
    for (const auto& c : candidates) {
      // Each flag adds 0 or 1. One edge can match for several reasons, so the reason totals may
      // add up to more than the number of candidates.
      dangling += json_truthy(c.value("reason_dangling", Json()));
      missing += json_truthy(c.value("reason_missing_metadata", Json()));
      changed += json_truthy(c.value("reason_changed_file", Json()));
      impacted += json_truthy(c.value("reason_impacted_name", Json()));
      std::string outcome = repair_candidate(relationships, c);
      // A "failed" outcome raises neither counter. With 5 candidates, 3 updated and 1 skipped, the
      // remaining 1 failed.
      if (outcome == "updated") ++updated;
      if (outcome == "noop") ++noop;
    }
  }
  nb::dict report;
  report["candidates"] = static_cast<int64_t>(candidates.size());
  report["updated"] = updated;
  report["skipped_noop"] = noop;
  report["reason_dangling"] = dangling;
  report["reason_missing_metadata"] = missing;
  report["reason_changed_file"] = changed;
  report["reason_impacted_name"] = impacted;
  return report;
}

// LIMIT 1 in the subqueries lets each stop at the first edge found. Every removed vertex returns
// one key, so the row count is the number removed. A result equal to the limit can mean that more
// orphans remain. Endpoint repair may move the last edge off a symbol, so running this after a
// repair also catches those vertices.
int64_t ArangoClient::cleanup_orphan_symbol_nodes(nb::handle repo, int64_t limit) {
  Json rows = aql(
      "FOR s IN symbol_nodes\n"
      "FILTER @repo == null OR s.repo == @repo\n"
      "LET has_inbound = LENGTH(FOR r_in IN relationships FILTER r_in._to == s._id LIMIT 1 RETURN 1) > 0\n"
      "LET has_outbound = LENGTH(FOR r_out IN relationships FILTER r_out._from == s._id LIMIT 1 RETURN 1) > 0\n"
      "FILTER !has_inbound AND !has_outbound\n"
      "LIMIT @limit\n"
      "REMOVE s IN symbol_nodes\n"
      "RETURN OLD._key",
      Json{{"repo", py::to_json(repo)}, {"limit", at_least_one(limit)}});
  return static_cast<int64_t>(rows.size());
}

}  // namespace kestrune::arango
