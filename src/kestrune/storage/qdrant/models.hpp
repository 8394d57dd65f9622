// The request and reply records of the Qdrant REST API, as Python classes.
//
// Each model is a plain Python class built here from one table: keyword-only
// construction with required and optional fields, equality by type and field
// values, a repr listing every field. Enumerations are str-valued Enum
// classes, so an enum member is also its wire text. Field names are the REST
// API's member names, so a model's JSON is its non-None fields in order.
#pragma once

#include <initializer_list>
#include <utility>

#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include "kestrune/core/api.hpp"

namespace kestrune::qdrant::models {

namespace nb = nanobind;
using Json = nlohmann::ordered_json;

// Defines every class and enum in `m`, the models submodule. Called once.
KESTRUNE_API void define(nb::module_& m);

// The class or enum named `name` (e.g. "Filter", "Distance"); define() first.
KESTRUNE_API nb::handle type(const char* name);

// A new instance of model `name` with the given fields set and the others
// None. Internal callers only: the values are not checked.
KESTRUNE_API nb::object make(const char* name,
                             std::initializer_list<std::pair<const char*, nb::handle>> fields);

// True when `value` is an instance of one of the models.
KESTRUNE_API bool is_model(nb::handle value);

// Request side: the JSON of a model, or of a plain value (list, tuple, dict,
// scalar) that may hold models. Fields that are None are left out.
KESTRUNE_API Json to_wire(nb::handle value);

// Reply side: model `name` from its JSON object. Members the model does not
// know are ignored; missing ones are None. Nested records and enum values
// become models and enum members where the table says so.
KESTRUNE_API nb::object from_wire(const char* name, const Json& value);

}  // namespace kestrune::qdrant::models
