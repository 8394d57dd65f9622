/*
 * Resolves a path to a language name by trying tables in order: the caller's mappings, the
 * process-wide installed ones, then the built-in file names and extensions. Parsing turns a JSON
 * object into the two-table form that both kinds of custom mapping share. Installing swaps in a
 * whole new immutable table under a mutex, so lookups hold the lock just long enough to copy a
 * pointer.
 */
#include "lib/languages.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

namespace kcore {
namespace {

// Keys must be lower-case and without a dot, since lookups arrive in that form.
const std::unordered_map<std::string, std::string>& builtin_extensions() {
  static const std::unordered_map<std::string, std::string> table = {
      {"py", "python"}, {"pyi", "python"}, {"pyw", "python"},
      {"js", "javascript"}, {"mjs", "javascript"}, {"cjs", "javascript"}, {"jsx", "javascript"},
      {"ts", "typescript"}, {"mts", "typescript"}, {"cts", "typescript"}, {"tsx", "typescript"},
      {"go", "go"}, {"rs", "rust"}, {"java", "java"}, {"kt", "kotlin"}, {"kts", "kotlin"},
      {"scala", "scala"}, {"c", "c"}, {"h", "c"},
      {"cc", "cpp"}, {"cpp", "cpp"}, {"cxx", "cpp"}, {"hh", "cpp"}, {"hpp", "cpp"}, {"hxx", "cpp"},
      {"cs", "csharp"}, {"rb", "ruby"}, {"php", "php"}, {"swift", "swift"}, {"m", "objc"},
      {"mm", "objc"}, {"lua", "lua"}, {"r", "r"}, {"dart", "dart"}, {"ex", "elixir"},
      {"exs", "elixir"}, {"erl", "erlang"}, {"hs", "haskell"}, {"ml", "ocaml"}, {"mli", "ocaml"},
      {"clj", "clojure"}, {"jl", "julia"}, {"pl", "perl"}, {"pm", "perl"}, {"zig", "zig"},
      {"sh", "bash"}, {"bash", "bash"}, {"zsh", "bash"}, {"sql", "sql"}, {"proto", "protobuf"},
      {"vue", "vue"}, {"svelte", "svelte"}, {"html", "html"}, {"htm", "html"}, {"css", "css"},
      {"scss", "scss"}, {"md", "markdown"}, {"markdown", "markdown"}, {"rst", "rst"},
      {"json", "json"}, {"yaml", "yaml"}, {"yml", "yaml"}, {"toml", "toml"}, {"xml", "xml"},
      {"tf", "hcl"}, {"hcl", "hcl"}, {"graphql", "graphql"}, {"cmake", "cmake"},
  };
  return table;
}

// Matched with case intact and before extensions: "CMakeLists.txt" is found here, while "txt" has
// no built-in entry.
const std::unordered_map<std::string, std::string>& builtin_names() {
  static const std::unordered_map<std::string, std::string> table = {
      {"Dockerfile", "dockerfile"}, {"Makefile", "make"}, {"GNUmakefile", "make"},
      {"CMakeLists.txt", "cmake"}, {"Rakefile", "ruby"}, {"Gemfile", "ruby"},
  };
  return table;
}

std::mutex installed_mu;
// Access only with installed_mu held. The pointer is heap-allocated and never freed, so it stays
// valid for lookups during static destruction.
std::shared_ptr<const LanguageMappings>& installed() {
  static auto* p = new std::shared_ptr<const LanguageMappings>(std::make_shared<LanguageMappings>());
  return *p;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which plain char can yield for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::optional<std::string> lookup(const LanguageMappings& m, const std::string& name, const std::string& ext) {
  if (auto it = m.by_name.find(name); it != m.by_name.end()) return it->second;
  if (!ext.empty())
    if (auto it = m.by_extension.find(ext); it != m.by_extension.end()) return it->second;
  return std::nullopt;
}

}  // namespace

LanguageMappings parse_language_mappings(const Json& obj) {
  if (!obj.is_object()) throw ValueError("language mappings must be a JSON object");
  LanguageMappings m;
  for (const auto& [key, value] : obj.items()) {
    if (!value.is_string()) throw ValueError("language mapping for '" + key + "' must be a string");
    const std::string lang = value.get<std::string>();
    if (key.rfind("*.", 0) == 0 || (!key.empty() && key[0] == '.')) {
      // "*.PYX" drops two characters and ".PYX" one; both give "pyx".
      std::string ext = lower(key.substr(key[0] == '*' ? 2 : 1));
      if (ext.empty()) throw ValueError("empty extension in language mapping '" + key + "'");
      m.by_extension[ext] = lang;
    } else if (key.empty()) {
      throw ValueError("empty language mapping key");
    } else if (key.find('.') != std::string::npos) {
      m.by_name[key] = lang;  // a file name such as "BUILD.bazel"
    } else {
      // A bare word is an extension ("pyx") or a whole file name ("Jenkinsfile").
      m.by_extension[lower(key)] = lang;
      m.by_name[key] = lang;
    }
  }
  return m;
}

std::optional<std::string> language_for_path(const std::string& path, const LanguageMappings* extra) {
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A leading dot starts no extension, so ".bashrc" gets none, while "a.tar.GZ" gives "gz".
  std::string ext = (dot == std::string::npos || dot == 0) ? "" : lower(name.substr(dot + 1));
  // A whole table is tried before the next, so a caller's "txt" mapping beats the built-in
  // "CMakeLists.txt" name.
  if (extra)
    if (auto hit = lookup(*extra, name, ext)) return hit;
  std::shared_ptr<const LanguageMappings> inst;
  {
    std::lock_guard<std::mutex> lock(installed_mu);
    // The copied shared_ptr keeps this table alive after the lock is released, even if another
    // thread installs a replacement.
    inst = installed();
  }
  if (auto hit = lookup(*inst, name, ext)) return hit;
  if (auto it = builtin_names().find(name); it != builtin_names().end()) return it->second;
  if (!ext.empty())
    if (auto it = builtin_extensions().find(ext); it != builtin_extensions().end()) return it->second;
  return std::nullopt;
}

void install_language_mappings(LanguageMappings mappings) {
  auto p = std::make_shared<const LanguageMappings>(std::move(mappings));
  std::lock_guard<std::mutex> lock(installed_mu);
  // Replaces the earlier mappings rather than merging with them.
  installed() = std::move(p);
}

}  // namespace kcore
