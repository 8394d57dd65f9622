/*
 * Turns a parsed JSON tree into Python objects, and JSON text into such a tree. from_json() calls
 * itself for each child and returns a container only once its children are built, while parse()
 * turns the reader's error text into a Python ValueError.
 */
#include "kestrune/core/py/json.hpp"

#include "kestrune/core/json/ordered_parse.hpp"

namespace kestrune::py {

nb::object from_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return nb::none();
    case Json::value_t::boolean: return nb::bool_(v.get<bool>());
    case Json::value_t::number_integer: return nb::int_(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return nb::int_(v.get<std::uint64_t>());
    case Json::value_t::number_float: return nb::float_(v.get<double>());
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // With "replace", bytes that are not valid UTF-8 become U+FFFD instead of raising.
      return nb::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
    }
    case Json::value_t::array: {
      nb::list out;
      for (const auto& item : v) out.append(from_json(item));
      return out;
    }
    case Json::value_t::object: {
      nb::dict out;
      // The key is passed with its size, so one that contains a NUL byte is not cut short.
      for (auto it = v.begin(); it != v.end(); ++it) out[nb::str(it.key().c_str(), it.key().size())] = from_json(it.value());
      return out;
    }
    default: return nb::none();
  }
}

Json parse(std::string_view text) {
  Json out;
  std::string error;
  if (!json::parse_ordered(text, out, &error))
    throw nb::value_error(("invalid JSON: " + error).c_str());
  return out;
}

}  // namespace kestrune::py
