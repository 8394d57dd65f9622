// /_api/collection and /_api/index.
#include "api.hpp"

namespace graphdb::server {

namespace {

// Identity fields shared by the listing, lookup, create, truncate and load replies. The unique id
// is derived as "c" plus the id, so id "123" gives "c123".
Json collection_json(const CollectionInfo& c) {
  return {{"id", c.id},
          {"name", c.name},
          {"status", 3},
          {"type", static_cast<int>(c.type)},
          {"isSystem", c.is_system},
          {"globallyUniqueId", "c" + c.id}};
}

// Starts from collection_json and adds constants: only the base fields differ between collections,
// so these values don't reflect any per-collection setting.
Json properties_json(const CollectionInfo& c) {
  Json j = collection_json(c);
  j["statusString"] = "loaded";
  j["waitForSync"] = false;
  j["keyOptions"] = {{"type", "traditional"}, {"allowUserKeys", true}, {"lastValue", 0}};
  j["schema"] = nullptr;
  j["computedValues"] = nullptr;
  j["cacheEnabled"] = false;
  j["syncByRevision"] = true;
  j["writeConcern"] = 1;
  j["usesRevisionsAsDocumentIds"] = true;
  j["isSmartChild"] = false;
  j["internalValidatorType"] = 0;
  return j;
}

// Turns a request body into a spec before the engine is touched, so a malformed definition throws
// and changes nothing. A missing "type" keeps the default of IndexSpec, which still has to pass
// the list of supported types below.
IndexSpec index_spec(const Json& body) {
  if (!body.is_object()) throw ArangoError(err::kBadParameter, 400, "expecting a JSON object as body");
  IndexSpec spec;
  if (body.contains("type")) {
    if (!body["type"].is_string()) throw ArangoError(err::kBadParameter, 400, "invalid index type");
    spec.type = body["type"].get<std::string>();
  }
  if (spec.type != "persistent" && spec.type != "hash" && spec.type != "skiplist")
    throw ArangoError(err::kBadParameter, 400, "index type '" + spec.type + "' is not supported");
  // A null pointer stands for a missing "fields"; the next check tests it first, so the later
  // tests never dereference it.
  const Json* fields = body.contains("fields") ? &body["fields"] : nullptr;
  if (!fields || !fields->is_array() || fields->empty())
    throw ArangoError(err::kBadParameter, 400, "expecting non-empty array for \"fields\"");
  for (const auto& f : *fields) {
    if (!f.is_string() || f.get<std::string>().empty())
      throw ArangoError(err::kBadParameter, 400, "index field names must be non-empty strings");
    // Only the exact name is refused; a longer path such as "a._id" gets past this check.
    if (f.get<std::string>() == "_id")
      throw ArangoError(err::kBadParameter, 400, "_id attribute cannot be indexed");
    spec.fields.push_back(f.get<std::string>());
  }
  // Missing and null both count as false. Another non-boolean value, such as 1 or "true", throws
  // instead of being converted.
  auto flag = [&](const char* name) {
    if (!body.contains(name) || body[name].is_null()) return false;
    if (!body[name].is_boolean())
      throw ArangoError(err::kBadParameter, 400, std::string("\"") + name + "\" must be a boolean");
    return body[name].get<bool>();
  };
  spec.unique = flag("unique");
  spec.sparse = flag("sparse");
  // Unlike the flags, a name that isn't a string is ignored, leaving the spec's default name.
  if (body.contains("name") && body["name"].is_string()) spec.name = body["name"].get<std::string>();
  return spec;
}

}  // namespace

// Chooses the operation by the number of path segments, then by method. Each branch sets the route
// before calling the engine, so a request that ends in an exception still has one, and {name}
// stands in for the real collection name to keep the set of routes small.
HttpResponse Api::collections(ApiRequest& req) {
  const auto& s = req.segments;
  const std::string& m = req.method();
  const std::string& db = req.database;
  if (s.size() == 2) {
    req.route = m + " /_api/collection";
    if (m == "GET") {
      bool exclude_system = req.params.flag("excludeSystem", false);
      Json list = Json::array();
      for (const auto& c : engine_.list_collections(db))
        if (!(exclude_system && c.is_system)) list.push_back(collection_json(c));
      return ok_response(200, {{"result", list}});
    }
    if (m == "POST") {
      Json body = req.json_body();
      // The tests run left to right, so "name" is only read once the body is known to be an object
      // that holds it. Every failure gives the same 400 error.
      if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
          body["name"].get<std::string>().empty())
        throw ArangoError(err::kIllegalName, 400, "illegal name");
      CollectionType type = CollectionType::kDocument;
      if (body.contains("type") && !body["type"].is_null()) {
        // Compared as JSON numbers: 2^32 + 2 must not pass as 2.
        const Json& t = body["type"];
        if (!t.is_number_integer() || (t != 2 && t != 3))
          throw ArangoError(err::kBadParameter, 400, "invalid collection type");
        // Only the integers 2 and 3 get this far. A missing or null type keeps the document
        // default, while 2.0 was refused because it isn't a JSON integer.
        type = static_cast<CollectionType>(t.get<int64_t>());
      }
      // A non-boolean isSystem counts as false, whereas a bad type is an error.
      bool is_system = body.contains("isSystem") && body["isSystem"].is_boolean() &&
                       body["isSystem"].get<bool>();
      CollectionInfo info = engine_.create_collection(db, body["name"].get<std::string>(), type, is_system);
      return ok_response(200, properties_json(info));
    }
    return method_not_allowed(req);
  }
  const std::string& name = s[2];
  if (s.size() == 3) {
    req.route = m + " /_api/collection/{name}";
    if (m == "GET") return ok_response(200, collection_json(engine_.get_collection(db, name)));
    if (m == "DELETE") {
      // Read before the drop for two reasons: the guard needs is_system, and the reply needs the
      // id, which can't be looked up once the collection is gone.
      CollectionInfo info = engine_.get_collection(db, name);
      if (info.is_system && !req.params.flag("isSystem", false))
        throw ArangoError(err::kForbidden, 403, "cannot drop a system collection");
      engine_.drop_collection(db, name);
      return ok_response(200, {{"id", info.id}});
    }
    return method_not_allowed(req);
  }
  if (s.size() == 4) {
    const std::string& what = s[3];
    // Holds raw path text only for now. A pair of method and action that matches no branch below
    // falls through to the end of the method, where the route is replaced, so arbitrary client
    // text doesn't remain as a route. That also makes GET on "truncate" a 404, not a 405.
    req.route = m + " /_api/collection/{name}/" + what;
    if (m == "GET" && what == "properties") return ok_response(200, properties_json(engine_.get_collection(db, name)));
    if (m == "GET" && what == "count") {
      CollectionInfo info = engine_.get_collection(db, name);
      Json j = properties_json(info);
      j["count"] = engine_.count(db, name);
      return ok_response(200, j);
    }
    if (m == "PUT" && what == "truncate") {
      engine_.truncate(db, name);
      return ok_response(200, collection_json(engine_.get_collection(db, name)));
    }
    // Nothing is loaded here. The lookup runs for both actions so that an unknown collection is
    // still reported, even though loadIndexesIntoMemory then replaces the looked-up body.
    if (m == "PUT" && (what == "load" || what == "loadIndexesIntoMemory")) {
      Json j = collection_json(engine_.get_collection(db, name));
      if (what == "loadIndexesIntoMemory") j = {{"result", true}};
      return ok_response(200, j);
    }
  }
  req.route = m + " /_api/collection/{name}/(unknown)";
  return not_found_path(req);
}

// Listing and creating take the collection from the query string; reading and dropping one index
// take it from the path, where "/_api/index/c/12" splits into four segments with "c" and "12"
// last.
HttpResponse Api::indexes(ApiRequest& req) {
  const auto& s = req.segments;
  const std::string& m = req.method();
  const std::string& db = req.database;
  if (s.size() == 2) {
    req.route = m + " /_api/index";
    // Checked before the method, so an unsupported method without this parameter gets 404 rather
    // than 405.
    const std::string* collection = req.params.get("collection");
    if (!collection) throw ArangoError(err::kCollectionNotFound, 404, "collection or view not found");
    if (m == "GET") {
      // Each index goes into the reply twice, once in the array and once in an object keyed by its
      // id.
      Json list = Json::array();
      Json ids = Json::object();
      for (const auto& ix : engine_.list_indexes(db, *collection)) {
        Json d = ix.to_json();
        list.push_back(d);
        ids[ix.id] = d;
      }
      return ok_response(200, {{"indexes", list}, {"identifiers", ids}});
    }
    if (m == "POST") {
      IndexSpec spec = index_spec(req.json_body());
      // The engine reports whether it made a new index: 201 if so, 200 if not, with isNewlyCreated
      // saying the same in the body.
      auto [info, created] = engine_.ensure_index(db, *collection, spec);
      Json d = info.to_json();
      d["isNewlyCreated"] = created;
      return ok_response(created ? 201 : 200, d);
    }
    return method_not_allowed(req);
  }
  if (s.size() == 4) {
    req.route = m + " /_api/index/{collection}/{id}";
    if (m == "GET") return ok_response(200, engine_.get_index(db, s[2], s[3]).to_json());
    if (m == "DELETE") {
      // Fetched before the drop because the reply takes the id from the engine's record, not from
      // the path.
      IndexInfo info = engine_.get_index(db, s[2], s[3]);
      engine_.drop_index(db, s[2], s[3]);
      return ok_response(200, {{"id", info.id}});
    }
    return method_not_allowed(req);
  }
  // Also reached with three segments, as in "/_api/index/c", since an index needs both collection
  // and id.
  req.route = m + " /_api/index/(unknown)";
  return not_found_path(req);
}

}  // namespace graphdb::server
