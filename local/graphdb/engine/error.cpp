/*
 * Turns error numbers into ArangoError values with a matching HTTP status; the errors are
 * returned, not thrown, so the caller does that.
 */
#include "error.hpp"

namespace graphdb {

int default_http_status(int code) {
  switch (code) {
    case err::kInternal: return 500;
    case err::kForbidden: return 403;
    case err::kConflict: return 409;
    case err::kDocumentNotFound:
    case err::kCollectionNotFound:
    case err::kIndexNotFound:
    case err::kDatabaseNotFound: return 404;
    case err::kDuplicateName:
    case err::kUniqueConstraint: return 409;
    case err::kUseSystemDatabase: return 403;
    case err::kQueryKilled: return 410;
    // Numbers without a case end here, kResourceLimit among them, so memory_limit_error carries
    // 400.
    default: return 400;
  }
}

ArangoError make_error(int code, const std::string& message) {
  return ArangoError(code, default_http_status(code), message);
}

ArangoError memory_limit_error() {
  return make_error(err::kResourceLimit, "AQL: query would use more memory than allowed (while executing)");
}

}  // namespace graphdb
