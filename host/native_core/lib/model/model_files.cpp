#include "lib/model/model_files.hpp"

#include "lib/util.hpp"

#include "kestrune/core/net/curl_library.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kcore::model {
namespace {

constexpr const char* kRequired[] = {"config.json", "tokenizer.json", "model.safetensors"};
constexpr const char* kOptional[] = {"modules.json", "sentence_bert_config.json", "1_Pooling/config.json"};

std::string env(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

bool downloads_allowed() {
  std::string v = env("KESTRUNE_MODEL_DOWNLOADS");
  for (char& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  std::string offline = env("HF_HUB_OFFLINE");
  return !(offline == "1" || offline == "true" || offline == "TRUE" || offline == "yes");
}

std::string hub_url() {
  std::string url = env("KESTRUNE_MODEL_HUB_URL");
  if (url.empty()) url = "https://huggingface.co";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

fs::path cache_root() {
  if (auto v = env("HF_HUB_CACHE"); !v.empty()) return v;
  if (auto v = env("HF_HOME"); !v.empty()) return fs::path(v) / "hub";
  if (auto v = env("XDG_CACHE_HOME"); !v.empty()) return fs::path(v) / "huggingface" / "hub";
  return fs::path(env("HOME").empty() ? "/tmp" : env("HOME")) / ".cache" / "huggingface" / "hub";
}

bool complete(const fs::path& dir) {
  for (const char* f : kRequired)
    if (!fs::is_regular_file(dir / f)) return false;
  return true;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A snapshot of the cache entry that holds every required file: the one
// refs/main names first, else any.
std::optional<fs::path> cached_snapshot(const fs::path& repo) {
  std::error_code ec;
  std::string ref = read_text(repo / "refs" / "main");
  while (!ref.empty() && std::isspace(static_cast<unsigned char>(ref.back()))) ref.pop_back();
  if (!ref.empty() && ref.find('/') == std::string::npos && ref != ".." && complete(repo / "snapshots" / ref))
    return repo / "snapshots" / ref;
  for (const auto& entry : fs::directory_iterator(repo / "snapshots", ec))
    if (entry.is_directory() && complete(entry.path())) return entry.path();
  return std::nullopt;
}

struct Hashes {
  std::string sha256, git_sha1;
};

Hashes file_hashes(const fs::path& p, uint64_t size) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> a(EVP_MD_CTX_new(), EVP_MD_CTX_free),
      b(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(a.get(), EVP_sha256(), nullptr);
  EVP_DigestInit_ex(b.get(), EVP_sha1(), nullptr);
  const std::string header = "blob " + std::to_string(size) + std::string(1, '\0');
  EVP_DigestUpdate(b.get(), header.data(), header.size());
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    const auto n = size_t(in.gcount());
    EVP_DigestUpdate(a.get(), buf.data(), n);
    EVP_DigestUpdate(b.get(), buf.data(), n);
  }
  unsigned char md[64];
  unsigned int len = 0;
  Hashes h;
  EVP_DigestFinal_ex(a.get(), md, &len);
  h.sha256 = to_hex(md, len);
  EVP_DigestFinal_ex(b.get(), md, &len);
  h.git_sha1 = to_hex(md, len);
  return h;
}

std::function<void(const std::string&)>& download_notice() {
  static std::function<void(const std::string&)> notice;
  return notice;
}

struct Sink {
  std::FILE* file = nullptr;
  std::string* text = nullptr;
  uint64_t written = 0, limit = 0;
};

size_t on_data(char* data, size_t one, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t bytes = one * n;
  sink->written += bytes;
  if (sink->limit && sink->written > sink->limit) return 0;  // more than published: stop
  if (sink->text) sink->text->append(data, bytes);
  else if (std::fwrite(data, 1, bytes, sink->file) != bytes) return 0;
  return bytes;
}

// GET `url` into the sink; RuntimeError naming the URL on any failure.
void http_get(const std::string& url, Sink& sink) {
  const kestrune::net::Curl& curl = kestrune::net::curl();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl.easy_init(), curl.easy_cleanup);
  if (!h) throw std::runtime_error("cannot start a download");
  curl.easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl.easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
  curl.easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl.easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
  curl.easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  curl.easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1024L);  // stalled for a minute: give up
  curl.easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  curl.easy_setopt(h.get(), CURLOPT_USERAGENT, "kestrune-native-core");
  curl.easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_data);
  curl.easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl.easy_perform(h.get());
  if (rc != CURLE_OK) {
    if (sink.limit && sink.written > sink.limit)
      throw std::runtime_error("download of " + url + " is larger than the hub's published size");
    throw std::runtime_error("download of " + url + " failed: " + curl.easy_strerror(rc));
  }
}

void download(const std::string& id, const fs::path& repo) {
  const std::string base = hub_url();
  std::string listing;
  Sink s;
  s.text = &listing;
  s.limit = 64 << 20;
  http_get(base + "/api/models/" + id + "/revision/main?blobs=true", s);
  Json info;
  try {
    info = Json::parse(listing);
  } catch (const Json::exception&) {
    throw std::runtime_error("the model hub at " + base + " sent an unreadable file list for " + id);
  }
  const std::string rev = info.value("sha", std::string());
  static const std::regex rev_ok("[A-Za-z0-9._-]{1,100}");
  if (!std::regex_match(rev, rev_ok) || rev == "." || rev == "..")
    throw std::runtime_error("the model hub at " + base + " sent no usable revision for " + id);
  std::map<std::string, Json> published;
  for (const auto& f : info.value("siblings", Json::array()))
    if (f.is_object() && f.contains("rfilename")) published[f["rfilename"].get<std::string>()] = f;

  const fs::path snapshot = repo / "snapshots" / rev, blobs = repo / "blobs";
  fs::create_directories(blobs);
  fs::create_directories(snapshot);
  std::vector<std::string> wanted(std::begin(kRequired), std::end(kRequired));
  for (const char* f : kOptional)
    if (published.count(f)) wanted.push_back(f);
  // What the hub publishes for a file: size, SHA-256 (large files) or git
  // blob id (small ones).
  auto published_of = [&](const std::string& name) -> const Json& {
    auto it = published.find(name);
    if (it == published.end()) throw std::runtime_error("model " + id + " on " + base + " has no " + name);
    return it->second;
  };
  auto size_of = [](const Json& f) {
    const Json lfs = f.value("lfs", Json());
    return lfs.is_object() ? lfs.value("size", uint64_t(0)) : f.value("size", uint64_t(0));
  };
  if (const auto& notice = download_notice()) {
    uint64_t total = 0;
    for (const std::string& name : wanted) total += size_of(published_of(name));
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", double(total) / 1e6);
    notice("Downloading local embedding model '" + id + "' from " + base + " (first run downloads ~" + mb + "MB: " +
           std::to_string(wanted.size()) + " files, " + std::to_string(total) + " bytes) into " +
           snapshot.string());
  }
  for (const std::string& name : wanted) {
    const Json& f = published_of(name);
    const Json lfs = f.value("lfs", Json());
    const uint64_t size = size_of(f);
    std::string sha256, sha1;
    if (lfs.is_object()) sha256 = lfs.value("sha256", std::string());
    else sha1 = f.value("blobId", std::string());
    if ((sha256.empty() && sha1.empty()) || (!lfs.is_object() && !f.contains("size")))
      throw std::runtime_error("the model hub publishes no size and hash for " + id + "/" + name +
                               ": it cannot be checked");
    const std::string key = sha256.empty() ? sha1 : sha256;
    static const std::regex hex("[0-9a-f]{40,64}");
    if (!std::regex_match(key, hex)) throw std::runtime_error("the model hub sent a malformed hash for " + name);
    const fs::path blob = blobs / key;
    if (!fs::is_regular_file(blob) || fs::file_size(blob) != size) {
      const fs::path part = blobs / (key + "." + std::to_string(::getpid()) + ".incomplete");
      std::FILE* out = std::fopen(part.c_str(), "wb");
      if (!out) throw std::runtime_error("cannot write " + part.string());
      Sink sink;
      sink.file = out;
      sink.limit = size;
      try {
        http_get(base + "/" + id + "/resolve/" + rev + "/" + name, sink);
      } catch (...) {
        std::fclose(out);
        fs::remove(part);
        throw;
      }
      const bool flushed = std::fclose(out) == 0;
      const Hashes got = file_hashes(part, sink.written);
      const bool ok = flushed && sink.written == size && (sha256.empty() ? got.git_sha1 == sha1 : got.sha256 == sha256);
      if (!ok) {
        fs::remove(part);
        throw std::runtime_error("download of " + id + "/" + name + " from " + base + " does not match the hub's " +
                                 (sink.written != size ? "published size" : "published hash") + " (got " +
                                 std::to_string(sink.written) + " bytes): nothing was kept");
      }
      fs::rename(part, blob);  // moved into place only when complete and checked
    }
    const fs::path link = snapshot / name;
    fs::create_directories(link.parent_path());
    const fs::path tmp = link.string() + ".tmp" + std::to_string(::getpid());
    fs::remove(tmp);
    fs::create_symlink(fs::relative(blob, link.parent_path()), tmp);
    fs::rename(tmp, link);
  }
  const fs::path refs = repo / "refs";
  fs::create_directories(refs);
  const fs::path tmp = refs / ("main.tmp" + std::to_string(::getpid()));
  std::ofstream(tmp) << rev;
  fs::rename(tmp, refs / "main");
}

}  // namespace

bool looks_like_path(const std::string& name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '~' || name.rfind("./", 0) == 0 || name.rfind("../", 0) == 0) return true;
  std::error_code ec;
  return fs::is_directory(name, ec);
}

std::string resolve_model_dir(const std::string& name) {
  const std::string how =
      " Provide the files (config.json, model.safetensors, tokenizer.json) in a directory and set "
      "local_embedding_model to its path, place them in the model cache, or allow downloads.";
  if (looks_like_path(name)) {
    fs::path dir = name;
    if (name[0] == '~') dir = fs::path(env("HOME")) / name.substr(name.size() > 1 && name[1] == '/' ? 2 : 1);
    if (complete(dir)) return dir.string();
    throw std::runtime_error("local embedding model directory " + dir.string() +
                             " does not hold config.json, model.safetensors and tokenizer.json." + how);
  }
  static const std::regex id_ok("[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*");
  if (!std::regex_match(name, id_ok) || name.find("..") != std::string::npos)
    throw ValueError("Unknown local embedding model '" + name +
                     "': use a model directory, a model id such as org/name, or hash-<dimension>");
  const std::string org = name.substr(0, name.find('/')), model = name.substr(name.find('/') + 1);
  const fs::path repo = cache_root() / ("models--" + org + "--" + model);
  if (auto snap = cached_snapshot(repo)) return snap->string();
  const std::string looked = " Looked in: " + (repo / "snapshots").string() + ".";
  if (!downloads_allowed())
    throw std::runtime_error("local embedding model " + name + " is not in the model cache and downloads are off "
                             "(setting model_downloads, environment KESTRUNE_MODEL_DOWNLOADS or HF_HUB_OFFLINE)." +
                             looked + how);
  try {
    download(name, repo);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + "." + looked + " Hub: " + hub_url() +
                             " (setting model_hub_url, environment KESTRUNE_MODEL_HUB_URL)." + how);
  }
  if (auto snap = cached_snapshot(repo)) return snap->string();
  throw std::runtime_error("local embedding model " + name + " is incomplete after its download." + looked + how);
}

void set_download_notice(std::function<void(const std::string&)> notice) { download_notice() = std::move(notice); }

}  // namespace kcore::model
