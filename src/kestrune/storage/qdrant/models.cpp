/*
 * Creates the Python model and enum classes from two tables and converts between them and JSON.
 * define builds the classes and fills a process-wide registry, so it must run before a model is
 * looked up or built. Outgoing values go through to_wire and wire_item, which call each other down
 * nested models, lists and dicts; replies go through from_wire and decode, which recurse in the
 * same way, with each field's Kind choosing the Python form. The shared Python methods find a
 * model's fields through spec_of, so a plain new model is one more table row.
 */
#include "kestrune/storage/qdrant/models.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "kestrune/core/py/json.hpp"

namespace kestrune::qdrant::models {
namespace {

// How a reply member becomes a Python value.
enum class Kind {
  kAny,            // plain JSON value
  kModel,          // the model `ref`
  kList,           // list of model `ref`
  kDict,           // map of name to model `ref`
  kEnum,           // member of enum `ref` (the raw text when unknown)
  kVectorsConfig,  // VectorParams, or a map of name to VectorParams
  kPointVector,    // list of floats, or a map of name to a list or a SparseVector
  kQuantization,   // ScalarQuantization, other forms as plain JSON
};

// `required` is enforced only by the Python constructor and `kind` steers only reply decoding;
// make, from_wire and to_wire do not check either. `ref` must name a registered class for kModel,
// kList, kDict and kEnum, and a wrong name raises only once such a reply is decoded. The other
// kinds do not read it.
struct Field {
  const char* name;
  bool required = false;
  Kind kind = Kind::kAny;
  const char* ref = nullptr;
};

// The order of `fields` shows in Python: it is the order of the repr, of `_fields` and of the
// comparisons in model_eq.
struct Spec {
  const char* name;
  std::vector<Field> fields;
};

// Each member pairs its Python name with its wire text, as in ("COSINE", "Cosine"); replies are
// matched on the second.
struct EnumSpec {
  const char* name;
  std::vector<std::pair<const char*, const char*>> members;
};

constexpr bool kReq = true;
constexpr bool kOpt = false;

const std::vector<EnumSpec>& enum_specs() {
  static const std::vector<EnumSpec> specs = {
      {"Distance", {{"COSINE", "Cosine"}, {"EUCLID", "Euclid"}, {"DOT", "Dot"}, {"MANHATTAN", "Manhattan"}}},
      {"Modifier", {{"NONE", "none"}, {"IDF", "idf"}}},
      {"ScalarType", {{"INT8", "int8"}}},
      {"Fusion", {{"RRF", "rrf"}, {"DBSF", "dbsf"}}},
      {"PayloadSchemaType",
       {{"KEYWORD", "keyword"}, {"INTEGER", "integer"}, {"FLOAT", "float"}, {"GEO", "geo"},
        {"TEXT", "text"}, {"BOOL", "bool"}, {"DATETIME", "datetime"}, {"UUID", "uuid"}}},
      {"CollectionStatus", {{"GREEN", "green"}, {"YELLOW", "yellow"}, {"GREY", "grey"}, {"RED", "red"}}},
      {"UpdateStatus", {{"ACKNOWLEDGED", "acknowledged"}, {"COMPLETED", "completed"},
                        {"WAIT_TIMEOUT", "wait_timeout"}}},
      {"WriteOrderingType", {{"WEAK", "weak"}, {"MEDIUM", "medium"}, {"STRONG", "strong"}}},
  };
  return specs;
}

// The registry keeps pointers to these elements, so the vector must stay unchanged and alive once
// define has run. A field's name is both the Python attribute and the JSON key, so renaming one
// changes both.
const std::vector<Spec>& model_specs() {
  static const std::vector<Spec> specs = {
      // Filters
      {"Filter", {{"should"}, {"min_should"}, {"must"}, {"must_not"}}},
      {"FieldCondition", {{"key", kReq}, {"match"}, {"range"}, {"geo_bounding_box"}, {"geo_radius"},
                          {"geo_polygon"}, {"values_count"}, {"is_empty"}, {"is_null"}}},
      {"MatchValue", {{"value", kReq}}},
      {"MatchAny", {{"any", kReq}}},
      {"Range", {{"lt"}, {"gt"}, {"gte"}, {"lte"}}},
      {"IsEmptyCondition", {{"is_empty", kReq}}},
      {"IsNullCondition", {{"is_null", kReq}}},
      {"PayloadField", {{"key", kReq}}},
      {"FilterSelector", {{"filter", kReq}, {"shard_key"}}},
      {"PointIdsList", {{"points", kReq}, {"shard_key"}}},
      // Points and queries
      {"PointStruct", {{"id", kReq}, {"vector", kReq}, {"payload"}}},
      {"SparseVector", {{"indices", kReq}, {"values", kReq}}},
      {"Prefetch", {{"prefetch"}, {"query"}, {"using"}, {"filter"}, {"params"}, {"score_threshold"},
                    {"limit"}, {"lookup_from"}}},
      {"FusionQuery", {{"fusion", kReq, Kind::kEnum, "Fusion"}}},
      {"WriteOrdering", {{"type", kOpt, Kind::kEnum, "WriteOrderingType"}}},
      // Collection configuration
      {"VectorParams", {{"size", kReq}, {"distance", kReq, Kind::kEnum, "Distance"}, {"hnsw_config"},
                        {"quantization_config", kOpt, Kind::kQuantization}, {"on_disk"}, {"datatype"},
                        {"multivector_config"}}},
      {"SparseVectorParams", {{"index"}, {"modifier", kOpt, Kind::kEnum, "Modifier"}}},
      {"ScalarQuantization", {{"scalar", kReq, Kind::kModel, "ScalarQuantizationConfig"}}},
      {"ScalarQuantizationConfig", {{"type", kReq, Kind::kEnum, "ScalarType"}, {"quantile"}, {"always_ram"}}},
      {"OptimizersConfigDiff", {{"deleted_threshold"}, {"vacuum_min_vector_number"},
                                {"default_segment_number"}, {"max_segment_size"}, {"memmap_threshold"},
                                {"indexing_threshold"}, {"flush_interval_sec"},
                                {"max_optimization_threads"}}},
      // Replies
      {"CollectionDescription", {{"name"}}},
      {"CollectionsResponse", {{"collections", kOpt, Kind::kList, "CollectionDescription"}}},
      {"CollectionParams", {{"vectors", kOpt, Kind::kVectorsConfig}, {"shard_number"}, {"sharding_method"},
                            {"replication_factor"}, {"write_consistency_factor"}, {"read_fan_out_factor"},
                            {"on_disk_payload"}, {"sparse_vectors", kOpt, Kind::kDict, "SparseVectorParams"}}},
      {"CollectionConfig", {{"params", kOpt, Kind::kModel, "CollectionParams"}, {"hnsw_config"},
                            {"optimizer_config"}, {"wal_config"},
                            {"quantization_config", kOpt, Kind::kQuantization}, {"strict_mode_config"},
                            {"metadata"}}},
      {"CollectionInfo", {{"status", kOpt, Kind::kEnum, "CollectionStatus"}, {"optimizer_status"},
                          {"warnings"}, {"indexed_vectors_count"}, {"points_count"}, {"segments_count"},
                          {"config", kOpt, Kind::kModel, "CollectionConfig"}, {"payload_schema"}}},
      {"Record", {{"id"}, {"payload"}, {"vector", kOpt, Kind::kPointVector}, {"shard_key"}, {"order_value"}}},
      {"ScoredPoint", {{"id"}, {"version"}, {"score"}, {"payload"}, {"vector", kOpt, Kind::kPointVector},
                       {"shard_key"}, {"order_value"}}},
      {"CountResult", {{"count"}}},
      {"QueryResponse", {{"points", kOpt, Kind::kList, "ScoredPoint"}}},
      {"UpdateResult", {{"operation_id"}, {"status", kOpt, Kind::kEnum, "UpdateStatus"}}},
  };
  return specs;
}

// Classes and enums by name, and each model's spec by class. The pointers
// are borrowed: the models module keeps every class alive in its `_types`
// dict (where the collector can see them), and nothing here runs once the
// module is gone.
struct Registry {
  std::unordered_map<std::string, PyObject*> types;
  std::unordered_map<PyObject*, const Spec*> specs;
  PyObject* base = nullptr;
  PyObject* object_new = nullptr;
};

// Allocated once and never freed, so no static destructor can take the maps away from code still
// running at process exit.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// BaseModel itself has no spec, so it gives null like any class that is not a model; model_init
// turns that into a TypeError.
const Spec* spec_of(PyObject* type) {
  auto& specs = registry().specs;
  auto it = specs.find(type);
  if (it != specs.end()) return it->second;
  // A Python subclass of a model: use the nearest model in its MRO.
  for (PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type)->tp_base; t; t = t->tp_base) {
    auto found = specs.find(reinterpret_cast<PyObject*>(t));
    if (found != specs.end()) return found->second;
  }
  return nullptr;
}

nb::str field_name(const Field& f) { return nb::str(f.name); }

// ---- the methods every model shares -----------------------------------------

void model_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
  const Spec* spec = spec_of(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  std::string cls = Py_TYPE(self.ptr())->tp_name;
  if (!spec) throw nb::type_error("BaseModel cannot be instantiated directly");
  if (args.size() != 0)
    throw nb::type_error((cls + "() takes keyword arguments only").c_str());
  // Counts the given names that the model knows, so that unknown ones show up as a difference in
  // size after the loop.
  size_t used = 0;
  for (const Field& f : spec->fields) {
    nb::str key = field_name(f);
    nb::object value = nb::none();
    if (PyDict_Contains(kwargs.ptr(), key.ptr()) == 1) {
      value = kwargs[key];
      ++used;
    } else if (f.required) {
      throw nb::type_error((cls + ": field '" + f.name + "' is required").c_str());
    }
    // Every field is set, to None when not given, because model_eq reads the attributes without a
    // default. The generic setter goes past any __setattr__ that a subclass defines.
    if (PyObject_GenericSetAttr(self.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
  }
  // Range(gte=1, foo=2) ends with `used` 1 against 2 keywords, so the search below runs and names
  // foo. When the counts agree there is nothing unknown and the search is skipped.
  if (used != kwargs.size()) {
    for (auto [k, v] : kwargs) {
      (void)v;
      bool known = false;
      for (const Field& f : spec->fields) known = known || nb::str(k).equal(field_name(f));
      if (!known)
        throw nb::type_error((cls + ": unexpected field '" + nb::cast<std::string>(nb::str(k)) + "'").c_str());
    }
  }
}

// Only instances of the very same class are compared by value. NotImplemented lets Python try the
// other operand and then fall back to identity, so a Filter and an instance of a subclass are
// unequal unless the subclass defines its own __eq__.
nb::object model_eq(nb::handle self, nb::handle other) {
  if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return nb::borrow(Py_NotImplemented);
  const Spec* spec = spec_of(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  for (const Field& f : spec->fields) {
    nb::object a = nb::getattr(self, f.name), b = nb::getattr(other, f.name);
    // Identical objects count as equal without calling their __eq__; a negative result means that
    // a field's own comparison raised.
    int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (!same) return nb::bool_(false);
  }
  return nb::bool_(true);
}

nb::object model_ne(nb::handle self, nb::handle other) {
  nb::object eq = model_eq(self, other);
  // NotImplemented must be passed on before the cast, as it is not a bool that could be negated.
  if (eq.is(Py_NotImplemented)) return eq;
  return nb::bool_(!nb::cast<bool>(eq));
}

// Shows the instance's own class name, so a subclass appears under its name with the fields of its
// nearest model. The None default keeps the repr working when an attribute was deleted or never
// set.
std::string model_repr(nb::handle self) {
  const Spec* spec = spec_of(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  std::string out = nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__"));
  out += "(";
  bool first = true;
  for (const Field& f : spec->fields) {
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += "=";
    out += nb::cast<std::string>(nb::repr(nb::getattr(self, f.name, nb::none())));
  }
  return out + ")";
}

// ---- reply decoding -------------------------------------------------------------

nb::object decode(const Field& f, const Json& v);

// Calls the enum class with the wire text: "Cosine" gives Distance.COSINE. Callers may get a plain
// str instead of a member, but as the enums are built on str, comparing the result with the text
// works in both cases.
nb::object decode_enum(const char* enum_name, const Json& v) {
  if (!v.is_string()) return py::from_json(v);
  nb::object raw = py::from_json(v);
  nb::handle e = type(enum_name);
  nb::object member = nb::steal(PyObject_CallOneArg(e.ptr(), raw.ptr()));
  if (!member.is_valid()) {
    PyErr_Clear();  // a value this client does not know yet: keep the text
    return raw;
  }
  return member;
}

// A null is None whatever the kind. A value whose JSON shape does not fit its kind comes back as
// plain Python data instead of raising, so one unexpected member does not lose the whole reply.
nb::object decode(const Field& f, const Json& v) {
  if (v.is_null()) return nb::none();
  switch (f.kind) {
    case Kind::kAny: return py::from_json(v);
    case Kind::kModel: return v.is_object() ? from_wire(f.ref, v) : py::from_json(v);
    case Kind::kEnum: return decode_enum(f.ref, v);
    case Kind::kList: {
      if (!v.is_array()) return py::from_json(v);
      nb::list out;
      for (const Json& item : v) out.append(item.is_object() ? from_wire(f.ref, item) : py::from_json(item));
      return out;
    }
    case Kind::kDict: {
      if (!v.is_object()) return py::from_json(v);
      nb::dict out;
      // The key's length is passed along so that a name holding a NUL byte is not cut short.
      for (auto it = v.begin(); it != v.end(); ++it)
        out[nb::str(it.key().c_str(), it.key().size())] =
            it.value().is_object() ? from_wire(f.ref, it.value()) : py::from_json(it.value());
      return out;
    }
    case Kind::kVectorsConfig: {
      if (!v.is_object()) return py::from_json(v);
      // {"size": 4, "distance": "Dot"} is a single unnamed vector and becomes one VectorParams.
      // {"image": {"size": 4, "distance": "Dot"}} has no "size" at the top, so the next line
      // decodes it as a dict with a VectorParams under "image".
      if (v.contains("size")) return from_wire("VectorParams", v);
      return decode(Field{f.name, false, Kind::kDict, "VectorParams"}, v);
    }
    case Kind::kPointVector: {
      if (!v.is_object()) return py::from_json(v);
      nb::dict out;
      // {"text": {"indices": [3], "values": [0.5]}, "image": [0.1, 0.2]} gives a SparseVector
      // under "text" and a plain list under "image".
      for (auto it = v.begin(); it != v.end(); ++it) {
        const Json& item = it.value();
        out[nb::str(it.key().c_str(), it.key().size())] =
            item.is_object() && item.contains("indices") ? from_wire("SparseVector", item) : py::from_json(item);
      }
      return out;
    }
    case Kind::kQuantization:
      // The key tells the forms apart: {"scalar": {"type": "int8"}} becomes a ScalarQuantization
      // whose config has type ScalarType.INT8 and None elsewhere.
      if (v.is_object() && v.contains("scalar")) return from_wire("ScalarQuantization", v);
      return py::from_json(v);
  }
  return py::from_json(v);
}

// ---- request encoding -------------------------------------------------------------

Json wire_item(PyObject* o) {
  // Vectors are long lists of floats, so the commonest element is settled before the other checks.
  // A float subclass does not match and takes the general converter.
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o) || is_model(o)) return to_wire(o);
  return py::to_json(o);
}

}  // namespace

// The handle is borrowed from the registry. An unknown name is a programming error, or a call made
// before define, hence a logic_error and not a Python exception type.
nb::handle type(const char* name) {
  auto& types = registry().types;
  auto it = types.find(name);
  if (it == types.end()) throw std::logic_error(std::string("unknown Qdrant model ") + name);
  return it->second;
}

// Before define has set the base this is false for every value, so to_wire then handles plain data
// only.
bool is_model(nb::handle value) {
  PyObject* base = registry().base;
  return base && PyType_IsSubtype(Py_TYPE(value.ptr()), reinterpret_cast<PyTypeObject*>(base));
}

// Goes through object.__new__ and so never runs __init__: required fields are not checked, and a
// name the model lacks is not reported. Callers must spell names as in the table. The values are
// borrowed and need to live only for the call, since setting an attribute takes its own reference.
nb::object make(const char* name, std::initializer_list<std::pair<const char*, nb::handle>> fields) {
  nb::handle cls = type(name);
  const Spec* spec = spec_of(cls.ptr());
  nb::object inst = nb::steal(PyObject_CallOneArg(registry().object_new, cls.ptr()));
  if (!inst.is_valid()) throw nb::python_error();
  for (const Field& f : spec->fields) {
    nb::handle value = Py_None;
    for (const auto& [k, v] : fields)
      if (std::string_view(k) == f.name) value = v;
    if (PyObject_GenericSetAttr(inst.ptr(), field_name(f).ptr(), value.ptr()) != 0) throw nb::python_error();
  }
  return inst;
}

// None is treated differently by container: a model's None fields are left out, while a dict keeps
// every key the caller wrote. Range(gte=1) gives {"gte": 1} with no "lt", "gt" or "lte".
// Attributes that a subclass adds beyond its model's fields are not sent.
Json to_wire(nb::handle value) {
  PyObject* o = value.ptr();
  if (is_model(value)) {
    const Spec* spec = spec_of(reinterpret_cast<PyObject*>(Py_TYPE(o)));
    Json out = Json::object();
    for (const Field& f : spec->fields) {
      nb::object v = nb::getattr(value, f.name, nb::none());
      if (!v.is_none()) out[f.name] = wire_item(v.ptr());
    }
    return out;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Json out = Json::array();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    // The array's own vector is reached directly so that room for all n elements can be reserved
    // once.
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) arr.push_back(wire_item(PySequence_Fast_GET_ITEM(o, i)));
    return out;
  }
  if (PyDict_Check(o)) {
    Json out = Json::object();
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    // The loop lends out keys and values without owning them, so the dict must not be changed
    // while it runs.
    while (PyDict_Next(o, &pos, &k, &v)) {
      // JSON member names are text; an int key raises a TypeError here and is not turned into a
      // string.
      if (!PyUnicode_Check(k)) throw nb::type_error("keys must be str");
      Py_ssize_t len = 0;
      const char* s = PyUnicode_AsUTF8AndSize(k, &len);
      if (!s) throw nb::python_error();
      out[std::string(s, static_cast<size_t>(len))] = wire_item(v);
    }
    return out;
  }
  return py::to_json(value);
}

// Fills a bare instance without __init__, so a reply lacking a required field still loads. Members
// the model does not list are ignored, and missing ones become None: {"id": 7, "score": 0.5} read
// as a ScoredPoint has id 7, score 0.5 and None in the rest. A value that is not an object gives a
// model with every field None.
nb::object from_wire(const char* name, const Json& value) {
  nb::handle cls = type(name);
  const Spec* spec = spec_of(cls.ptr());
  nb::object inst = nb::steal(PyObject_CallOneArg(registry().object_new, cls.ptr()));
  if (!inst.is_valid()) throw nb::python_error();
  for (const Field& f : spec->fields) {
    nb::object v = nb::none();
    if (value.is_object()) {
      auto it = value.find(f.name);
      if (it != value.end()) v = decode(f, *it);
    }
    if (PyObject_GenericSetAttr(inst.ptr(), field_name(f).ptr(), v.ptr()) != 0) throw nb::python_error();
  }
  return inst;
}

// The order counts: object.__new__ and the base class are registered before the models that rely
// on them. Each class goes into `keep` as well as the registry, which holds bare pointers and
// would otherwise be left with dangling ones if the module attribute were replaced.
void define(nb::module_& m) {
  Registry& reg = registry();
  nb::object builtins = nb::module_::import_("builtins");
  nb::object enum_mod = nb::module_::import_("enum");
  nb::object module_name = m.attr("__name__");
  nb::dict keep;  // the module's `_types`: owns every class registered below
  m.attr("_types") = keep;
  nb::object object_new = builtins.attr("object").attr("__new__");
  keep["object.__new__"] = object_new;
  reg.object_new = object_new.ptr();

  for (const EnumSpec& e : enum_specs()) {
    nb::list members;
    for (const auto& [key, value] : e.members) members.append(nb::make_tuple(key, value));
    // Python's functional Enum call; `type` makes each member a str as well, and `module` records
    // where the class lives, which pickling needs.
    nb::object cls = enum_mod.attr("Enum")(e.name, members, nb::arg("module") = module_name,
                                           nb::arg("type") = builtins.attr("str"));
    m.attr(e.name) = cls;
    keep[e.name] = cls;
    reg.types[e.name] = cls.ptr();
  }

  nb::dict ns;
  ns["__module__"] = module_name;
  ns["__doc__"] = "Base of the Qdrant request and reply models: keyword-only fields, "
                  "equality by type and values.";
  ns["__init__"] = nb::cpp_function(&model_init, nb::is_method(), nb::name("__init__"));
  ns["__eq__"] = nb::cpp_function(&model_eq, nb::is_method(), nb::name("__eq__"));
  ns["__ne__"] = nb::cpp_function(&model_ne, nb::is_method(), nb::name("__ne__"));
  ns["__repr__"] = nb::cpp_function(&model_repr, nb::is_method(), nb::name("__repr__"));
  // Instances are compared by values that can change, so they are made unhashable and cannot serve
  // as dict keys or set members.
  ns["__hash__"] = nb::none();
  nb::object base = builtins.attr("type")("BaseModel", nb::make_tuple(builtins.attr("object")), ns);
  m.attr("BaseModel") = base;
  keep["BaseModel"] = base;
  reg.base = base.ptr();

  for (const Spec& s : model_specs()) {
    nb::list names;
    for (const Field& f : s.fields) names.append(f.name);
    nb::dict cls_ns;
    cls_ns["__module__"] = module_name;
    cls_ns["_fields"] = nb::tuple(names);
    // Each model is an ordinary heap class with no methods of its own; all behaviour comes from
    // the base, which finds the fields through the spec registered below.
    nb::object cls = builtins.attr("type")(s.name, nb::make_tuple(nb::handle(reg.base)), cls_ns);
    m.attr(s.name) = cls;
    keep[s.name] = cls;
    // Points into the static table, not at a copy, so the loop variable must remain a reference.
    reg.specs[cls.ptr()] = &s;
    reg.types[s.name] = cls.ptr();
  }
}

}  // namespace kestrune::qdrant::models
