// /_api/cursor: AQL statements and the batches of their results.
#include "api.hpp"

#include <algorithm>

#include "memory_account.hpp"
#include "value.hpp"

namespace graphdb::server {

namespace {

constexpr double kMaxCursorTtl = 365.0 * 24 * 3600;  // keeps expiry times representable
// Statements from this many bytes of request have their bind parameters
// freed after the reply (see Reaper); below, freeing them costs less than
// handing them over.
constexpr size_t kReapedRequest = 1 << 20;

// The status is passed on to reply_body as well, so the body text is built for the same code as
// the HTTP status: 201 for a new cursor, 200 for later batches.
HttpResponse batch_response(const CursorBatch& b, int status) {
  HttpResponse r;
  r.status = status;
  r.body = b.reply_body(status);
  return r;
}

}  // namespace

HttpResponse Api::cursors(ApiRequest& req) {
  const auto& s = req.segments;
  const std::string& m = req.method();
  const std::string& db = req.database;
  if (s.size() == 2) {
    req.route = m + " /_api/cursor";
    if (m != "POST") return method_not_allowed(req);
    Json body = req.json_body();
    if (!body.is_object()) throw ArangoError(err::kBadParameter, 400, "expecting a JSON object as body");
    if (!body.contains("query") || !body["query"].is_string())
      throw ArangoError(err::kQueryEmpty, 400, "query is empty");
    // Held by shared pointer so that ownership can pass to the reaper after the query has used the
    // values.
    auto bind = std::make_shared<const Json>(bind_parameters(body));
    size_t batch_size = 1000;
    if (body.contains("batchSize") && !body["batchSize"].is_null()) {
      const Json& bs = body["batchSize"];
      // Refuses anything below 1, including 0.5. The clamp that follows bounds huge values such as
      // 1e300 before the conversion to an integer.
      if (!bs.is_number() || bs.get<double>() < 1)
        throw ArangoError(err::kBadParameter, 400, "expecting non-zero value for 'batchSize'");
      batch_size = static_cast<size_t>(clamp_to_int(bs.get<double>(), 1, INT64_MAX));
    }
    bool with_count = body.contains("count") && body["count"].is_boolean() && body["count"].get<bool>();
    double ttl = 30;
    if (body.contains("ttl") && !body["ttl"].is_null()) {
      const Json& t = body["ttl"];
      if (!t.is_number() || t.get<double>() < 0)
        throw ArangoError(err::kBadParameter, 400, "expecting a non-negative number for 'ttl'");
      // Zero keeps the default of 30 seconds; larger values are cut to 365 days, or 31,536,000
      // seconds.
      if (t.get<double>() > 0) ttl = std::min(t.get<double>(), kMaxCursorTtl);
    }
    QueryOptions opts = query_options(body);
    opts.shared_rows = true;
    // The budget lives only inside this block and covers the query, the opening of the cursor and
    // the reply. It's destroyed before the handler below runs, so the memory limit error is built
    // outside it.
    try {
      // The result and the text of its first batch count against the
      // statement's limit too.
      HeapBudget budget(opts.memory_limit);
      QueryResult qr = engine_.query(db, body["query"].get<std::string>(), bind, opts);
      // Rows and extra data are moved out, so qr must not be read for them afterwards.
      CursorBatch b = cursors_.open(db, std::move(qr.rows), batch_size, with_count, ttl,
                                    std::move(qr.extra));
      HttpResponse reply = batch_response(b, 201);
      // Measures the whole request body, not just the bind parameters: from 1,048,576 bytes on,
      // the handler gives up its reference here. Smaller statements drop it on return.
      if (req.http.body.size() >= kReapedRequest) reaper_.release(std::move(bind));
      return reply;
    } catch (const std::bad_alloc&) {
      throw memory_limit_error();
    }
  }
  if (s.size() == 3) {
    const std::string& id = s[2];
    req.route = m + " /_api/cursor/{id}";
    if (m == "POST" || m == "PUT") {
      // POST and PUT both advance the cursor. The lookup takes the database along with the id, and
      // an empty result becomes error 1600.
      std::optional<CursorBatch> b = cursors_.next(db, id);
      if (!b) return error_response(404, 1600, "cursor not found: disposed or unknown cursor");
      return batch_response(*b, 200);
    }
    if (m == "DELETE") {
      if (!cursors_.drop(db, id)) return error_response(404, 1600, "cursor not found: disposed or unknown cursor");
      return ok_response(202, {{"id", id}});
    }
    return method_not_allowed(req);
  }
  req.route = m + " /_api/cursor/(unknown)";
  return not_found_path(req);
}

}  // namespace graphdb::server
