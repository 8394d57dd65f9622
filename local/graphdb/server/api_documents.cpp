// /_api/document: single and batch insert, get/head, update, replace, remove.
#include "api.hpp"

#include <map>

namespace graphdb::server {

namespace {

// Inverse of header_rev for a plain revision: abc becomes "abc" with its quotes, and header_rev
// strips them again.
std::string etag_value(const std::string& rev) { return "\"" + rev + "\""; }

// If-Match / If-None-Match carry the revision in double quotes.
std::optional<std::string> header_rev(const HttpRequest& http, std::string_view name) {
  const std::string* v = http.header(name);
  // An empty header counts as absent, so it sets no precondition.
  if (!v || v->empty()) return std::nullopt;
  std::string r = *v;
  // Strips one surrounding pair of quotes; a six-character value keeps its middle four. Unquoted
  // text passes unchanged, and the length test keeps a lone quote from being treated as a pair.
  if (r.size() >= 2 && r.front() == '"' && r.back() == '"') r = r.substr(1, r.size() - 2);
  return r;
}

// Reports the document's current revision in both body and ETag, so a client can see what it
// conflicted with. The revision may be empty when the document could no longer be read.
HttpResponse precondition_failed(const std::string& id, const std::string& key, const std::string& rev) {
  Json body = {{"code", 412}, {"error", true}, {"errorMessage", "conflict, _rev values do not match"},
               {"errorNum", err::kConflict}, {"_id", id}, {"_key", key}, {"_rev", rev}};
  HttpResponse r = json_response(412, body);
  r.headers.emplace_back("ETag", etag_value(rev));
  return r;
}

// The full documents appear only when the client asked for them and the engine supplied them; a
// null document is left out rather than sent as null.
Json write_body(const WriteResult& w, const QueryParams& params, bool with_old_rev) {
  Json b = {{"_id", w.id}, {"_key", w.key}, {"_rev", w.rev}};
  if (with_old_rev && !w.old_rev.empty()) b["_oldRev"] = w.old_rev;
  if (params.flag("returnNew", false) && !w.new_doc.is_null()) b["new"] = w.new_doc;
  if (params.flag("returnOld", false) && !w.old_doc.is_null()) b["old"] = w.old_doc;
  return b;
}

Json error_item(const ArangoError& e) {
  return {{"error", true}, {"errorNum", e.code()}, {"errorMessage", e.what()}};
}

// overwriteMode is read after overwrite and so wins: overwrite=true with overwriteMode=ignore ends
// as ignore. With neither, the default of InsertOptions stands. An unknown mode throws before
// anything is inserted.
InsertOptions insert_options(const QueryParams& p) {
  InsertOptions o;
  if (p.flag("overwrite", false)) o.overwrite_mode = OverwriteMode::kReplace;
  if (const std::string* mode = p.get("overwriteMode")) {
    if (*mode == "ignore") o.overwrite_mode = OverwriteMode::kIgnore;
    else if (*mode == "replace") o.overwrite_mode = OverwriteMode::kReplace;
    else if (*mode == "update") o.overwrite_mode = OverwriteMode::kUpdate;
    else if (*mode == "conflict") o.overwrite_mode = OverwriteMode::kConflict;
    else throw ArangoError(err::kBadParameter, 400, "invalid overwriteMode '" + *mode + "'");
  }
  o.keep_null = p.flag("keepNull", true);
  o.merge_objects = p.flag("mergeObjects", true);
  return o;
}

// Failures inside a batch don't change the HTTP status; they are summed up in a header instead.
// Two items failing with 1203 give {"1203":2}. Without failures the header is absent.
HttpResponse batch_response(int status, const Json& items, const std::map<int, int>& codes) {
  HttpResponse r = json_response(status, items);
  if (!codes.empty()) {
    Json c = Json::object();
    for (auto [code, n] : codes) c[std::to_string(code)] = n;
    r.headers.emplace_back("X-Arango-Error-Codes", c.dump());
  }
  return r;
}

// The key an item of a batch addresses: a key text, or an object with
// "_key" (or "_id" of this collection).
std::string item_key(const Json& item, const std::string& col) {
  // A string is taken as the key as it stands, and in an object "_key" wins over "_id".
  if (item.is_string()) return item.get<std::string>();
  if (item.is_object()) {
    if (item.contains("_key") && item["_key"].is_string()) return item["_key"].get<std::string>();
    if (item.contains("_id") && item["_id"].is_string()) {
      std::string id = item["_id"].get<std::string>();
      // The slash is part of the prefix, so for collection "c" the id "c/k" yields "k", while
      // "cc/k" or an id of another collection falls through to the error.
      if (id.rfind(col + "/", 0) == 0) return id.substr(col.size() + 1);
    }
  }
  throw ArangoError(err::kKeyMissing, 400, "invalid document key");
}

}  // namespace

// PUT ?onlyget=true reads several documents; PATCH/PUT/DELETE with an array
// body update/replace/remove several, each on its own, errors per item.
HttpResponse Api::many(ApiRequest& req, const std::string& col) {
  const std::string& m = req.method();
  const std::string& db = req.database;
  const QueryParams& p = req.params;
  Json body = req.json_body();
  if (!body.is_array()) throw ArangoError(err::kDocumentTypeInvalid, 400, "expecting an array of documents");
  engine_.get_collection(db, col);  // 1203 for the whole batch
  // Only PUT can turn into a read; on PATCH and DELETE the parameter has no effect.
  bool only_get = m == "PUT" && p.flag("onlyget", false);
  // Revisions are ignored by default, so a "_rev" in an item is only a precondition with
  // ignoreRevs=false.
  bool check_revs = !p.flag("ignoreRevs", true);
  bool silent = p.flag("silent", false);
  Json out = Json::array();
  std::map<int, int> codes;
  for (const auto& item : body) {
    // The try block sits inside the loop: a failed item adds an error entry and the loop goes on,
    // so earlier writes are not undone here. Each item adds exactly one entry, which keeps results
    // in the order of the input. Exceptions other than ArangoError end the whole batch.
    try {
      std::string key = item_key(item, col);
      if (only_get) {
        std::optional<Json> doc = engine_.get(db, col, key);
        // Caught by this loop's own handler, so a missing document becomes an error entry and not
        // a 404 for the request.
        if (!doc) throw ArangoError(err::kDocumentNotFound, 404, "document not found");
        out.push_back(*doc);
        continue;
      }
      WriteOptions opts;
      opts.keep_null = p.flag("keepNull", true);
      opts.merge_objects = p.flag("mergeObjects", true);
      if (check_revs && item.is_object() && item.contains("_rev") && item["_rev"].is_string())
        opts.expected_rev = item["_rev"].get<std::string>();
      // Plain key strings are enough to remove documents, but update and replace need an object to
      // take the new content from.
      if (m != "DELETE" && !item.is_object())
        throw ArangoError(err::kDocumentTypeInvalid, 400, "invalid document type");
      WriteResult w = m == "PATCH" ? engine_.update(db, col, key, item, opts)
                      : m == "PUT" ? engine_.replace(db, col, key, item, opts)
                                   : engine_.remove(db, col, key, opts);
      out.push_back(silent ? Json::object() : write_body(w, p, m != "DELETE"));
    } catch (const ArangoError& e) {
      out.push_back(error_item(e));
      ++codes[e.code()];
    }
  }
  // Replaces the route set by documents() so that batch reads are counted apart from writes. If
  // the body is refused earlier, the first route stays.
  req.route = m + (only_get ? " /_api/document/{collection}?onlyget" : " /_api/document/{collection}");
  // Reads give 200. Writes give 202 without waitForSync; with it, removal gives 200 and the others
  // 201.
  int status = only_get ? 200 : (p.flag("waitForSync", false) ? (m == "DELETE" ? 200 : 201) : 202);
  // A silent write with no failures returns an empty array. After any failure the full list goes
  // out, with empty objects for the successes, so that an error's position still identifies its
  // item. Reads ignore silent.
  return batch_response(status, silent && codes.empty() && !only_get ? Json::array() : out, codes);
}

// Three segments address a collection and four a single document. Errors thrown for a single
// document leave this method, apart from the revision conflict handled near the end, while batches
// turn them into entries.
HttpResponse Api::documents(ApiRequest& req) {
  const auto& s = req.segments;
  const std::string& m = req.method();
  const std::string& db = req.database;
  const QueryParams& p = req.params;
  bool sync = p.flag("waitForSync", false);
  int write_status = sync ? 201 : 202;
  bool silent = p.flag("silent", false);

  if (s.size() == 3) {
    req.route = m + " /_api/document/{collection}";
    const std::string& col = s[2];
    if (m == "PUT" || m == "PATCH" || m == "DELETE") return many(req, col);
    if (m != "POST") return method_not_allowed(req);
    Json body = req.json_body();
    InsertOptions opts = insert_options(p);
    // An old revision can only exist when an insert may hit an existing document without failing,
    // so conflict mode leaves it out.
    bool with_old_rev = opts.overwrite_mode != OverwriteMode::kConflict;
    if (body.is_array()) {
      engine_.get_collection(db, col);  // 1203 for the whole batch
      Json out = Json::array();
      std::map<int, int> codes;
      for (const auto& doc : body) {
        // Same pattern as in many(): one entry per document, and a failure doesn't stop those that
        // follow.
        try {
          if (!doc.is_object())
            throw ArangoError(err::kDocumentTypeInvalid, 400, "invalid document type");
          WriteResult w = engine_.insert(db, col, doc, opts);
          out.push_back(silent ? Json::object() : write_body(w, p, with_old_rev));
        } catch (const ArangoError& e) {
          out.push_back(error_item(e));
          ++codes[e.code()];
        }
      }
      return batch_response(write_status, silent && codes.empty() ? Json::array() : out, codes);
    }
    if (!body.is_object()) throw ArangoError(err::kDocumentTypeInvalid, 400, "invalid document type");
    WriteResult w = engine_.insert(db, col, body, opts);
    // silent only empties the body; the revision and location still reach the client through the
    // headers.
    HttpResponse r = json_response(write_status, silent ? Json::object() : write_body(w, p, with_old_rev));
    r.headers.emplace_back("ETag", etag_value(w.rev));
    r.headers.emplace_back("Location", "/_db/" + db + "/_api/document/" + w.id);
    return r;
  }

  if (s.size() != 4) {
    req.route = m + " /_api/document/(unknown)";
    return not_found_path(req);
  }
  req.route = m + " /_api/document/{collection}/{key}";
  const std::string& col = s[2];
  const std::string& key = s[3];
  std::string id = col + "/" + key;
  // Used by both reads and writes, so it's parsed once before the methods split.
  std::optional<std::string> if_match = header_rev(req.http, "if-match");

  if (m == "GET" || m == "HEAD") {
    std::optional<Json> doc = engine_.get(db, col, key);
    if (!doc) throw ArangoError(err::kDocumentNotFound, 404, "document not found");
    std::string rev = (*doc)["_rev"].get<std::string>();
    // If-Match is tested before If-None-Match, so a stale If-Match gives 412 even when the other
    // header would have given 304.
    if (if_match && *if_match != rev) return precondition_failed(id, key, rev);
    std::optional<std::string> if_none = header_rev(req.http, "if-none-match");
    HttpResponse r;
    // The client already has this revision, so the body stays empty and only the ETag is sent.
    if (if_none && *if_none == rev) {
      r.status = 304;
    } else {
      r = json_response(200, *doc);
    }
    r.headers.emplace_back("ETag", etag_value(rev));
    return r;
  }

  if (m == "PATCH" || m == "PUT" || m == "DELETE") {
    WriteOptions opts;
    opts.keep_null = p.flag("keepNull", true);
    opts.merge_objects = p.flag("mergeObjects", true);
    // The header takes precedence over a "_rev" in the body, which is consulted below only when
    // this is empty. It also applies to DELETE, whose body isn't read.
    opts.expected_rev = if_match;
    Json body;
    if (m != "DELETE") {
      body = req.json_body();
      if (!body.is_object()) throw ArangoError(err::kDocumentTypeInvalid, 400, "invalid document type");
      // A _rev in the body is a precondition only when revisions are not ignored.
      if (!opts.expected_rev && !p.flag("ignoreRevs", true) && body.contains("_rev") &&
          body["_rev"].is_string())
        opts.expected_rev = body["_rev"].get<std::string>();
    }
    WriteResult w;
    try {
      if (m == "PATCH") w = engine_.update(db, col, key, body, opts);
      else if (m == "PUT") w = engine_.replace(db, col, key, body, opts);
      else w = engine_.remove(db, col, key, opts);
    } catch (const ArangoError& e) {
      // Both tests are needed: a conflict with another HTTP status isn't a failed precondition and
      // is rethrown unchanged.
      if (e.code() == err::kConflict && e.http_status() == 412) {
        // Read again after the failure to report the current revision. The document may have gone
        // in between, in which case the revision is sent as an empty string.
        std::optional<Json> cur = engine_.get(db, col, key);
        std::string rev = cur && (*cur)["_rev"].is_string() ? (*cur)["_rev"].get<std::string>() : "";
        return precondition_failed(id, key, rev);
      }
      throw;
    }
    // Removal never reports 201: it gives 200 with waitForSync and 202 without, while update and
    // replace use 201 or 202.
    int status = m == "DELETE" ? (sync ? 200 : 202) : write_status;
    HttpResponse r = json_response(status, silent ? Json::object() : write_body(w, p, m != "DELETE"));
    r.headers.emplace_back("ETag", etag_value(w.rev));
    return r;
  }
  return method_not_allowed(req);
}

}  // namespace graphdb::server
