// Point ids: unsigned 64-bit integers or UUIDs. Integers order before UUIDs,
// UUIDs by their 128-bit value; replies give UUIDs hyphenated, lower case.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vectordb {

using Json = nlohmann::ordered_json;

struct PointId {
  bool is_uuid = false;
  uint64_t hi = 0;  // UUID: first 8 bytes; integer id: 0
  uint64_t lo = 0;  // UUID: last 8 bytes; integer id: the number

  static PointId integer(uint64_t n) { return PointId{false, 0, n}; }

  auto operator<=>(const PointId&) const = default;
  bool operator==(const PointId&) const = default;

  Json to_json() const;
};

// The id a JSON value names; ApiError 400 "... is not a valid point ID ..."
// for anything but an unsigned 64-bit integer or a UUID text.
PointId parse_point_id(const Json& value);

struct PointIdHash {
  size_t operator()(const PointId& id) const noexcept {
    return std::hash<uint64_t>()(id.lo * 0x9E3779B97F4A7C15ull ^ id.hi ^ (id.is_uuid ? 1 : 0));
  }
};

}  // namespace vectordb
