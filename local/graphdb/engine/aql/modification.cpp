// INSERT, UPDATE, REPLACE, REMOVE and UPSERT: one write per input row,
// through the statement's transaction.
#include <optional>

#include "../value.hpp"
#include "executor.hpp"

namespace graphdb::aql {

namespace {

// Accepts a bare key or a document: "a" and {_key: "a"} name the same document. An object whose
// _key is absent or not a string counts as having no key, and other types are rejected.
std::string document_key(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    auto it = v.find("_key");
    if (it != v.end() && it->is_string()) return it->get<std::string>();
    throw runtime_error(err::kKeyMissing, "missing document key");
  }
  throw runtime_error(err::kDocumentTypeInvalid, "invalid document type");
}

// A given option is judged by truthy(), so it need not be a boolean; the fallback applies only
// when the name is absent.
bool option(const Json& options, const char* name, bool fallback) {
  auto it = options.find(name);
  return it == options.end() ? fallback : truthy(*it);
}

}  // namespace

// Changes the rows in place and keeps their number: a write fills the OLD and NEW slots, and an
// ignored failure leaves its row there with nulls.
void Executor::run_modification(const Node& n, std::vector<Row>& rows) {
  Collection& coll = collection(n.collection);
  bool ignore_errors = option(n.options, "ignoreErrors", false);
  WriteOptions wopts;
  wopts.keep_null = option(n.options, "keepNull", true);
  wopts.merge_objects = option(n.options, "mergeObjects", true);
  InsertOptions iopts;
  iopts.keep_null = wopts.keep_null;
  iopts.merge_objects = wopts.merge_objects;
  // A string overwriteMode wins over overwrite: with "ignore" and overwrite: true the mode is
  // ignore. An unknown string leaves the default mode and does not fall back to overwrite.
  if (n.options.contains("overwriteMode") && n.options["overwriteMode"].is_string()) {
    std::string m = n.options["overwriteMode"].get<std::string>();
    if (m == "ignore") iopts.overwrite_mode = OverwriteMode::kIgnore;
    else if (m == "replace") iopts.overwrite_mode = OverwriteMode::kReplace;
    else if (m == "update") iopts.overwrite_mode = OverwriteMode::kUpdate;
  } else if (option(n.options, "overwrite", false)) {
    iopts.overwrite_mode = OverwriteMode::kReplace;
  }
  Transaction& txn = ctx_.txn;
  for (auto& row : rows) {
    // The try block sits inside the loop so that ignoreErrors can skip one row and go on with the
    // next.
    try {
      Written r;
      switch (n.kind) {
        case NodeKind::kInsert: {
          Val doc = eval(*n.expr, row);
          r = txn.insert(coll, *doc, iopts);
          break;
        }
        case NodeKind::kUpdate:
        case NodeKind::kReplace: {
          Val target = eval(*n.expr, row);
          // Without WITH the one document is both target and body, as in UPDATE {_key: "a", n: 1}
          // IN c.
          Val body = n.with ? eval(*n.with, row) : target;
          std::string key = document_key(*target);
          r = n.kind == NodeKind::kUpdate ? txn.update(coll, key, *body, wopts) : txn.replace(coll, key, *body, wopts);
          break;
        }
        case NodeKind::kRemove: {
          Val target = eval(*n.expr, row);
          r = txn.remove(coll, document_key(*target), wopts);
          break;
        }
        default: {  // UPSERT
          Val search = eval(*n.expr, row);
          if (!search->is_object()) throw runtime_error(err::kDocumentTypeInvalid, "invalid document type");
          DocPtr found;
          std::vector<DocPtr> candidates;
          // An absent attribute compares as null, so {a: null} also matches documents without a,
          // and an empty search object matches any document.
          auto matches = [&](const StoredDoc& doc) {
            for (auto it = search->begin(); it != search->end(); ++it) {
              std::optional<Json> f = doc.attribute(it.key());
              if (!values_equal(f ? *f : Json(), *it)) return false;
            }
            return true;
          };
          // The lookup sees the statement's own writes (set aside while it
          // runs): a document written before is found, a removed one is not.
          const auto* own = txn.set_aside(coll);
          // A key this statement has already written is passed over in the collection; its present
          // state is looked up in *own further down.
          auto current = [&](const DocPtr& d) {
            return !own || !own->count(std::string(d->text_attribute("_key")));
          };
          auto search_key = search->find("_key");
          bool by_key = search_key != search->end() && search_key->is_string();
          // A string _key names at most one document, so no scan is needed. If its other
          // attributes differ, the row counts as not found and takes the insert branch.
          if (by_key) {
            DocPtr d = txn.find(coll, search_key->get<std::string>());
            ++ctx_.scanned_index;
            if (d && matches(*d)) found = d;
          } else {
            Atoms atoms;
            // Val(search, &*it) points at one member while sharing ownership of the whole search
            // object, so nothing is copied.
            for (auto it = search->begin(); it != search->end(); ++it) atoms.eqs.emplace_back(it.key(), Val(search, &*it));
            if (!atoms.eqs.empty() && best(atoms, candidates, coll)) {
              for (const auto& d : candidates)
                if (current(d) && matches(*d)) {
                  found = d;
                  break;
                }
              ctx_.scanned_index += candidates.size();
            } else {
              // Counts the whole collection even if the loop stops at an early match.
              ctx_.scanned_full += coll.docs.size();
              for (const auto& [key, d] : coll.docs)
                if (current(d) && matches(*d)) {
                  found = d;
                  break;
                }
            }
          }
          // A null entry in *own stands for a removed document and must not be dereferenced.
          if (!found && own && !by_key)
            for (const auto& [key, d] : *own)
              if (d && matches(*d)) {
                found = d;
                break;
              }
          if (!found) {
            row[n.old_slot] = null_val();
            Val doc = eval(*n.with, row);
            // The insert branch uses default insert options; wopts reaches only the update and
            // replace branch.
            r = txn.insert(coll, *doc, InsertOptions{});
          } else {
            // The slot must be filled before the update expression is evaluated, because that
            // expression may read OLD.
            row[n.old_slot] = found;
            Val body = eval(*n.update, row);
            std::string key(found->text_attribute("_key"));
            r = n.upsert_replace ? txn.replace(coll, key, *body, wopts) : txn.update(coll, key, *body, wopts);
          }
          break;
        }
      }
      if (r.ignored) {
        ++ctx_.writes_ignored;
      } else {
        ++ctx_.writes_executed;
      }
      // UPSERT has set its OLD above. A negative slot means the statement declares no such
      // variable.
      if (n.kind != NodeKind::kUpsert && n.old_slot >= 0)
        row[n.old_slot] = r.old_doc ? SharedValue(r.old_doc) : SharedValue(null_val());
      if (n.new_slot >= 0) row[n.new_slot] = r.new_doc ? SharedValue(r.new_doc) : SharedValue(null_val());
    } catch (const ArangoError& e) {
      // Only codes 1200 to 1299 can be ignored. If not ignored, they get the "AQL: " prefix unless
      // they carry it already; other errors pass through unchanged.
      if (!ignore_errors || e.code() < 1200 || e.code() >= 1300) {
        if (e.code() >= 1200 && e.code() < 1300 && std::string(e.what()).rfind("AQL: ", 0) != 0)
          throw ArangoError(e.code(), e.http_status(), std::string("AQL: ") + e.what() + " (while executing)");
        throw;
      }
      ++ctx_.writes_ignored;
      if (n.old_slot >= 0) row[n.old_slot] = null_val();
      if (n.new_slot >= 0) row[n.new_slot] = null_val();
    }
  }
}

}  // namespace graphdb::aql
