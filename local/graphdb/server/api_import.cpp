// POST /_api/import: many documents in one statement.
//   ?collection=c            target (required)
//   &type=documents|list|array|auto
//                            documents: one JSON object per line (JSON Lines);
//                            list/array: one JSON array of objects; auto: by
//                            the first non-blank character
//   &onDuplicate=error|update|replace|ignore
//   &complete=true           any error: nothing imported, the error returned
//   &details=true            one line per failed document in "details"
//   &overwrite=true          the collection is emptied first
//   &fromPrefix=p&toPrefix=q "p/" is put before _from values without a "/"
#include "api.hpp"

#include "value.hpp"

namespace graphdb::server {

namespace {

OverwriteMode on_duplicate(const QueryParams& p) {
  const std::string* v = p.get("onDuplicate");
  if (!v || *v == "error") return OverwriteMode::kConflict;
  if (*v == "update") return OverwriteMode::kUpdate;
  if (*v == "replace") return OverwriteMode::kReplace;
  if (*v == "ignore") return OverwriteMode::kIgnore;
  throw ArangoError(err::kBadParameter, 400, "invalid value for 'onDuplicate': " + *v);
}

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// One document per line; blank lines become null (counted as empty).
std::vector<Json> json_lines(std::string_view body) {
  std::vector<Json> docs;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (is_blank(line)) {
      if (!body.empty() || !line.empty()) docs.emplace_back();
      continue;
    }
    docs.push_back(parse_request_json(line, 0));
  }
  return docs;
}

std::vector<Json> json_list(std::string_view body) {
  Json list = parse_request_json(body, 1);
  if (!list.is_array()) throw ArangoError(err::kBadParameter, 400, "expecting a JSON array in the request");
  std::vector<Json> docs;
  docs.reserve(list.size());
  for (auto& d : list) docs.push_back(std::move(d));
  return docs;
}

void add_prefix(Json& doc, const char* attribute, const std::string* prefix) {
  if (!prefix || prefix->empty() || !doc.is_object()) return;
  auto it = doc.find(attribute);
  if (it == doc.end() || !it->is_string()) return;
  const std::string& v = it->get_ref<const std::string&>();
  if (v.find('/') == std::string::npos) *it = *prefix + "/" + v;
}

}  // namespace

HttpResponse Api::import(ApiRequest& req) {
  req.route = req.method() + " /_api/import";
  if (req.segments.size() != 2) return not_found_path(req);
  if (req.method() != "POST") return method_not_allowed(req);
  const QueryParams& p = req.params;
  const std::string* collection = p.get("collection");
  if (!collection || collection->empty())
    throw ArangoError(err::kCollectionNotFound, 404, "collection or view not found");
  engine_.get_collection(req.database, *collection);  // 1203 before reading the body

  std::string type = p.get("type") ? *p.get("type") : "documents";
  std::string_view body = req.http.body;
  if (type == "auto") {
    size_t first = body.find_first_not_of(" \t\r\n");
    type = first != std::string_view::npos && body[first] == '[' ? "list" : "documents";
  }
  std::vector<Json> docs;
  if (type == "documents") docs = json_lines(body);
  else if (type == "list" || type == "array") docs = json_list(body);
  else throw ArangoError(err::kBadParameter, 400, "invalid value for 'type': " + type);
  for (auto& d : docs) {
    add_prefix(d, "_from", p.get("fromPrefix"));
    add_prefix(d, "_to", p.get("toPrefix"));
  }

  ImportOptions opts;
  opts.on_duplicate = on_duplicate(p);
  opts.complete = p.flag("complete", false);
  opts.overwrite = p.flag("overwrite", false);
  ImportResult r = engine_.import_documents(req.database, *collection, docs, opts);
  Json reply = {{"created", r.created}, {"errors", r.errors}, {"empty", r.empty},
                {"updated", r.updated}, {"ignored", r.ignored}};
  if (p.flag("details", false)) reply["details"] = r.details;
  return ok_response(201, std::move(reply));
}

}  // namespace graphdb::server
