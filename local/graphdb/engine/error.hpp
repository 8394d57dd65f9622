// Errors of the graph engine: ArangoDB's error number, the HTTP status a
// server answers with, and the message text.
#pragma once

#include <stdexcept>
#include <string>

namespace graphdb {

// Error numbers used by the engine (ArangoDB's numbering).
namespace err {
inline constexpr int kInternal = 4;
inline constexpr int kBadParameter = 10;
inline constexpr int kForbidden = 11;
inline constexpr int kConflict = 1200;
inline constexpr int kDocumentNotFound = 1202;
inline constexpr int kCollectionNotFound = 1203;
inline constexpr int kDuplicateName = 1207;
inline constexpr int kIllegalName = 1208;
inline constexpr int kUniqueConstraint = 1210;
inline constexpr int kIndexNotFound = 1212;
inline constexpr int kIllegalKey = 1221;
inline constexpr int kKeyMissing = 1226;
inline constexpr int kDocumentTypeInvalid = 1227;
inline constexpr int kDatabaseNotFound = 1228;
inline constexpr int kDatabaseNameInvalid = 1229;
inline constexpr int kUseSystemDatabase = 1230;
inline constexpr int kInvalidEdgeAttribute = 1233;
inline constexpr int kQueryParse = 1501;
inline constexpr int kQueryEmpty = 1502;
inline constexpr int kCorruptedJson = 600;
inline constexpr int kResourceLimit = 32;
inline constexpr int kQueryKilled = 1500;
inline constexpr int kQueryNumberOutOfRange = 1504;
inline constexpr int kQueryVariableRedeclared = 1511;
inline constexpr int kQueryTooMuchNesting = 1524;
inline constexpr int kQueryFunctionUnknown = 1540;
inline constexpr int kQueryFunctionArgCount = 1541;
inline constexpr int kQueryFunctionArgType = 1542;
inline constexpr int kQueryInvalidRegex = 1543;
inline constexpr int kQueryBindParametersInvalid = 1550;
inline constexpr int kQueryBindMissing = 1551;
inline constexpr int kQueryBindUndeclared = 1552;
inline constexpr int kQueryBindType = 1553;
inline constexpr int kQueryDivisionByZero = 1562;
inline constexpr int kQueryArrayExpected = 1563;
inline constexpr int kQueryAccessAfterModification = 1579;
}  // namespace err

class ArangoError : public std::runtime_error {
 public:
  ArangoError(int code, int http_status, const std::string& message)
      : std::runtime_error(message), code_(code), http_status_(http_status) {}

  int code() const { return code_; }                // ArangoDB errorNum
  int http_status() const { return http_status_; }  // status a server answers with

 private:
  int code_;
  int http_status_;
};

// The HTTP status ArangoDB pairs with an error number (400 when unknown).
int default_http_status(int code);

// Builds an ArangoError with the default status of `code`.
ArangoError make_error(int code, const std::string& message);

// A statement that needed more memory than its limit, the global one, or
// the system had (32).
ArangoError memory_limit_error();

}  // namespace graphdb
