/*
 * Turns a model name into a local directory that holds the files needed to load it, fetching them
 * when the cache lacks them. resolve_model_dir tries a path first, then a cached snapshot, then a
 * download, and ends by running the cache lookup again on what was fetched. A download reads the
 * hub's file list, checks sizes against the limit and the disk, and stores each verified file as a
 * blob named by its hash. Snapshot directories hold symlinks to those blobs, and refs/main is
 * written last. The notice and source reader are process-wide hooks, to be set before the first
 * resolve that should use them.
 */
#include "lib/model/model_files.hpp"

#include "lib/model/json_file.hpp"
#include "lib/util.hpp"

#include "kestrune/core/net/curl_library.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <chrono>
#include <cmath>
#include <regex>
#include <sstream>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kcore::model {
namespace {

// Required files decide whether a directory is usable at all; optional ones are fetched when the
// hub lists them and their absence is no error.
constexpr const char* kRequired[] = {"config.json", "tokenizer.json", "model.safetensors"};
constexpr const char* kOptional[] = {"modules.json", "sentence_bert_config.json", "1_Pooling/config.json"};

// Unset and empty variables both come back as an empty string, so callers test a single case.
std::string env(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

using Clock = std::chrono::steady_clock;

// Downloads are on by default: an unset variable or an unrecognised word allows them, and the four
// listed words, in any letter case, turn them off.
bool env_downloads_allowed() {
  std::string v = env("KESTRUNE_MODEL_DOWNLOADS");
  for (char& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
  return !(v == "0" || v == "false" || v == "no" || v == "off");
}

bool hub_offline() {
  std::string offline = env("HF_HUB_OFFLINE");
  return offline == "1" || offline == "true" || offline == "TRUE" || offline == "yes";
}

// A hub_url in `source` wins over the variable, even when it is empty, which then selects the
// default hub. Trailing slashes go because callers append paths that start with one.
std::string hub_url(const ModelSource& source) {
  std::string url = source.hub_url ? *source.hub_url : env("KESTRUNE_MODEL_HUB_URL");
  if (url.empty()) url = "https://huggingface.co";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The setting (or variable) a value of `source` came from, for messages.
std::string downloads_named(const ModelSource& source) {
  return source.downloads ? "setting model_downloads" : "environment KESTRUNE_MODEL_DOWNLOADS";
}
std::string hub_named(const ModelSource& source) {
  return source.hub_url ? "setting model_hub_url" : "environment KESTRUNE_MODEL_HUB_URL";
}

// The first variable that is set wins. HF_HUB_CACHE names the hub directory itself, while the
// others name a parent to which the remaining path is added.
fs::path cache_root() {
  if (auto v = env("HF_HUB_CACHE"); !v.empty()) return v;
  if (auto v = env("HF_HOME"); !v.empty()) return fs::path(v) / "hub";
  if (auto v = env("XDG_CACHE_HOME"); !v.empty()) return fs::path(v) / "huggingface" / "hub";
  return fs::path(env("HOME").empty() ? "/tmp" : env("HOME")) / ".cache" / "huggingface" / "hub";
}

// is_regular_file follows symlinks, so a snapshot link whose blob has been deleted counts as a
// missing file.
bool complete(const fs::path& dir) {
  for (const char* f : kRequired)
    if (!fs::is_regular_file(dir / f)) return false;
  return true;
}

// A file that cannot be opened reads as an empty string; cached_snapshot relies on this when
// refs/main does not exist.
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
  // The ref is used as one directory name below snapshots, hence no slash and no "..". When it is
  // rejected or its snapshot is incomplete, the scan below takes over.
  if (!ref.empty() && ref.find('/') == std::string::npos && ref != ".." && complete(repo / "snapshots" / ref))
    return repo / "snapshots" / ref;
  // With the error code, a missing snapshots directory gives an empty iteration instead of an
  // exception, and the result is nullopt.
  for (const auto& entry : fs::directory_iterator(repo / "snapshots", ec))
    if (entry.is_directory() && complete(entry.path())) return entry.path();
  return std::nullopt;
}

struct Hashes {
  std::string sha256, git_sha1;
};

// Computes both digests in a single pass over the file. `size` must be the file's real length,
// since it is part of what the git digest covers.
Hashes file_hashes(const fs::path& p, uint64_t size) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> a(EVP_MD_CTX_new(), EVP_MD_CTX_free),
      b(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(a.get(), EVP_sha256(), nullptr);
  EVP_DigestInit_ex(b.get(), EVP_sha1(), nullptr);
  // Git hashes a blob as "blob ", the decimal length and a zero byte, then the content; 5 bytes of
  // content get the 7-byte header "blob 5" plus zero. The zero is built as a one-character string
  // because a "\0" literal would append nothing.
  const std::string header = "blob " + std::to_string(size) + std::string(1, '\0');
  EVP_DigestUpdate(b.get(), header.data(), header.size());
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  // The last read usually comes up short and sets the fail state, but gcount still reports its
  // bytes, so they are hashed before the loop ends. A 2.5 MiB file takes reads of 1, 1 and 0.5
  // MiB.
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

// A function-local static is built on first use, so the hook works whatever the initialisation
// order. While it is empty, download skips the notice.
std::function<void(const std::string&)>& download_notice() {
  static std::function<void(const std::string&)> notice;
  return notice;
}

// Where a transfer's bytes go: `text` when set, otherwise `file`, so one of them must be set.
// `written` also counts a chunk that was refused for passing `limit`.
struct Sink {
  std::FILE* file = nullptr;
  std::string* text = nullptr;
  uint64_t written = 0, limit = UINT64_MAX;
};

// The end of a whole download, and how it is named when it passes.
struct Deadline {
  Clock::time_point at;
  double seconds;
};

// libcurl's write callback: returning a count other than the one delivered aborts the transfer.
// The count is raised before the test so that http_get can tell an overrun from a disk error: with
// limit 100 and 90 written, a 20-byte chunk leaves 110.
size_t on_data(char* data, size_t one, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t bytes = one * n;
  sink->written += bytes;
  if (sink->written > sink->limit) return 0;  // more than published: stop
  if (sink->text) sink->text->append(data, bytes);
  else if (std::fwrite(data, 1, bytes, sink->file) != bytes) return 0;
  return bytes;
}

// %g prints 600 as "600" and 0.5 as "0.5", where std::to_string would add six decimals.
[[noreturn]] void too_slow(const std::string& url, const Deadline& deadline) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", deadline.seconds);
  throw std::runtime_error("download of " + url + " did not end within the download's " + seconds +
                           " seconds (setting model_download_timeout)");
}

// GET `url` into the sink by `deadline`; RuntimeError naming the URL on any failure.
void http_get(const std::string& url, Sink& sink, const Deadline& deadline) {
  // The deadline covers the whole download, so each request gets what earlier ones left: after 200
  // of 600 seconds, the next may take 400.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - Clock::now()).count();
  // This must come before the option is set, because libcurl reads a timeout of 0 as no timeout.
  if (left <= 0) too_slow(url, deadline);
  const kestrune::net::Curl& curl = kestrune::net::curl();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl.easy_init(), curl.easy_cleanup);
  if (!h) throw std::runtime_error("cannot start a download");
  curl.easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl.easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
  curl.easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // The first request may use plain http, for a hub configured that way, but a redirect is
  // followed only to https.
  curl.easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Makes a status of 400 or above an error; otherwise the error page's body would be written into
  // the sink as if it were the file.
  curl.easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals for timeouts, which would disturb a multithreaded host
  // process.
  curl.easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  curl.easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1024L);  // stalled for a minute: give up
  curl.easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  curl.easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, long(left));
  curl.easy_setopt(h.get(), CURLOPT_USERAGENT, "kestrune-native-core");
  curl.easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_data);
  curl.easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl.easy_perform(h.get());
  if (rc != CURLE_OK) {
    // libcurl gives this same code for a connect timeout and for a stalled transfer. Only when the
    // clock is at the deadline, within 100 ms, is the overall time limit blamed; a stall at 60 of
    // 600 seconds gets the general message below.
    if (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() >= deadline.at - std::chrono::milliseconds(100))
      too_slow(url, deadline);
    if (sink.written > sink.limit)
      throw std::runtime_error("download of " + url + " is larger than the hub's published size");
    throw std::runtime_error("download of " + url + " failed: " + curl.easy_strerror(rc));
  }
}

// Fills `repo` with the hub's current main revision, or throws. Blobs checked before a failure
// stay in place, so a later attempt does not fetch them again.
void download(const std::string& id, const fs::path& repo, const ModelSource& source) {
  const std::string base = hub_url(source);
  // A zero, negative, infinite or NaN timeout becomes 1e7 seconds, about 115 days. The same cap
  // keeps the conversion to milliseconds, and to the clock's finer ticks, from overflowing.
  const double seconds = std::isfinite(source.timeout_seconds) && source.timeout_seconds > 0
                             ? std::min(source.timeout_seconds, 1e7) : 1e7;
  const Deadline deadline{Clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000)), seconds};
  std::string listing;
  Sink s;
  s.text = &listing;
  // Bounds the listing at 64 MiB, since it is held in memory and has no published size to compare
  // with.
  s.limit = 64 << 20;
  http_get(base + "/api/models/" + id + "/revision/main?blobs=true", s, deadline);
  Json info;
  try {
    info = parse_json_file(listing, "file list");
    if (!info.is_object()) throw ValueError("not an object");
  } catch (const ValueError&) {
    throw std::runtime_error("the model hub at " + base + " sent an unreadable file list for " + id);
  }
  const std::string rev = info.value("sha", std::string());
  // The revision becomes both a directory name and a URL segment, so slashes are excluded. "." and
  // ".." match the pattern and need their own test.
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
    // The returned reference points into `published`, which is not changed after this point. A
    // required file the hub lacks throws here during the size pass, before any file is fetched.
    auto it = published.find(name);
    if (it == published.end()) throw std::runtime_error("model " + id + " on " + base + " has no " + name);
    return it->second;
  };
  // For a large file the size under "lfs" is used, otherwise the entry's own; an absent size
  // counts as 0.
  auto size_of = [](const Json& f) {
    const Json lfs = f.value("lfs", Json());
    return lfs.is_object() ? lfs.value("size", uint64_t(0)) : f.value("size", uint64_t(0));
  };
  // What is still to fetch must fit the limit and the free space before a
  // byte of it is written: the sizes are the hub's, and a file longer than
  // its published size is cut off as it arrives.
  uint64_t missing = 0, total = 0;
  for (const std::string& name : wanted) {
    const uint64_t size = size_of(published_of(name));
    // The sum sticks at the maximum instead of wrapping, since a wrapped total would look small
    // and pass the limits below.
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    const Json& f = published_of(name);
    const Json lfs = f.value("lfs", Json());
    const std::string key = lfs.is_object() ? lfs.value("sha256", std::string()) : f.value("blobId", std::string());
    std::error_code ec;
    // Matches the reuse test in the download loop, so `missing` counts just the files that loop
    // will fetch.
    const bool have = !key.empty() && key.find('/') == std::string::npos && fs::is_regular_file(blobs / key, ec) &&
                      fs::file_size(blobs / key, ec) == size;
    if (!have) missing = size > UINT64_MAX - missing ? UINT64_MAX : missing + size;
  }
  if (missing > source.max_bytes)
    throw std::runtime_error("model " + id + " on " + base + " is " + std::to_string(missing) +
                             " bytes to download, more than the limit of " + std::to_string(source.max_bytes) +
                             " bytes (setting model_download_max_mb)");
  struct statvfs fsinfo {};
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes are 4,096,000 bytes. If statvfs fails, the space check is skipped and a full disk
  // shows up as a write error.
  if (::statvfs(blobs.c_str(), &fsinfo) == 0) {
    const uint64_t free_bytes = uint64_t(fsinfo.f_bavail) * uint64_t(fsinfo.f_frsize);
    if (missing > free_bytes)
      throw std::runtime_error("model " + id + " on " + base + " is " + std::to_string(missing) +
                               " bytes to download, but " + blobs.string() + " has only " +
                               std::to_string(free_bytes) + " bytes free");
  }
  if (const auto& notice = download_notice()) {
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
    // At most one of the two gets a value, and which one decides the digest compared after the
    // transfer.
    std::string sha256, sha1;
    if (lfs.is_object()) sha256 = lfs.value("sha256", std::string());
    else sha1 = f.value("blobId", std::string());
    if ((sha256.empty() && sha1.empty()) || (!lfs.is_object() && !f.contains("size")))
      throw std::runtime_error("the model hub publishes no size and hash for " + id + "/" + name +
                               ": it cannot be checked");
    const std::string key = sha256.empty() ? sha1 : sha256;
    // Covers the 40 digits of a SHA-1 through the 64 of a SHA-256. The key becomes a file name,
    // and hex digits alone cannot lead out of the blobs directory.
    static const std::regex hex("[0-9a-f]{40,64}");
    if (!std::regex_match(key, hex)) throw std::runtime_error("the model hub sent a malformed hash for " + name);
    const fs::path blob = blobs / key;
    // A blob gets its final name only after its hash has matched, so a present one of the right
    // size is reused without rehashing, also across revisions.
    if (!fs::is_regular_file(blob) || fs::file_size(blob) != size) {
      // The process id keeps two processes fetching the same file from writing into one partial
      // file.
      const fs::path part = blobs / (key + "." + std::to_string(::getpid()) + ".incomplete");
      std::FILE* out = std::fopen(part.c_str(), "wb");
      if (!out) throw std::runtime_error("cannot write " + part.string());
      Sink sink;
      sink.file = out;
      sink.limit = size;
      // `out` is a raw handle that no destructor closes, so a failed transfer must close it and
      // delete the partial file before the error goes on.
      try {
        http_get(base + "/" + id + "/resolve/" + rev + "/" + name, sink, deadline);
      } catch (...) {
        std::fclose(out);
        fs::remove(part);
        throw;
      }
      // Closing flushes the last buffered bytes, so a full disk may show only here. It must also
      // come before file_hashes, which reopens the file by name.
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
    // A name may contain a directory, as 1_Pooling/config.json does.
    fs::create_directories(link.parent_path());
    // The link is made under a temporary name and renamed, because create_symlink fails on an
    // existing name while rename replaces it in one step. The remove clears a leftover from an
    // earlier process with the same id.
    const fs::path tmp = link.string() + ".tmp" + std::to_string(::getpid());
    fs::remove(tmp);
    // The target is relative, so the cache can be moved as a whole: config.json points to
    // ../../blobs/<key>, and 1_Pooling/config.json to ../../../blobs/<key>.
    fs::create_symlink(fs::relative(blob, link.parent_path()), tmp);
    fs::rename(tmp, link);
  }
  // Written after all links are in place, since cached_snapshot looks first at the revision named
  // here.
  const fs::path refs = repo / "refs";
  fs::create_directories(refs);
  const fs::path tmp = refs / ("main.tmp" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename.
  std::ofstream(tmp) << rev;
  fs::rename(tmp, refs / "main");
}

}  // namespace

// The listed prefixes decide without touching the disk, so a mistyped path is reported as a path.
// Any other name counts when it is an existing directory, which makes a local org/name directory
// win over the model id.
bool looks_like_path(const std::string& name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '~' || name.rfind("./", 0) == 0 || name.rfind("../", 0) == 0) return true;
  std::error_code ec;
  return fs::is_directory(name, ec);
}

// Holds the hook that supplies the settings; while it is empty, resolve_model_dir uses a default
// ModelSource.
std::function<ModelSource()>& source_reader() {
  static std::function<ModelSource()> reader;
  return reader;
}

// Returns a directory holding every required file, or throws. A name taken as a path is never
// looked up in the cache or on the hub.
std::string resolve_model_dir(const std::string& name) {
  const std::string how =
      " Provide the files (config.json, model.safetensors, tokenizer.json) in a directory and set "
      "local_embedding_model to its path, place them in the model cache, or allow downloads.";
  if (looks_like_path(name)) {
    fs::path dir = name;
    // For "~/m" the slash is dropped as well, because joining a path with an absolute one would
    // discard the HOME part.
    if (name[0] == '~') dir = fs::path(env("HOME")) / name.substr(name.size() > 1 && name[1] == '/' ? 2 : 1);
    if (complete(dir)) return dir.string();
    throw std::runtime_error("local embedding model directory " + dir.string() +
                             " does not hold config.json, model.safetensors and tokenizer.json." + how);
  }
  // Exactly one slash, with each part starting with a letter or digit: the id is put into URLs and
  // into the cache directory name, where org/name becomes models--org--name.
  static const std::regex id_ok("[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*");
  if (!std::regex_match(name, id_ok) || name.find("..") != std::string::npos)
    throw ValueError("Unknown local embedding model '" + name +
                     "': use a model directory, a model id such as org/name, or hash-<dimension>");
  const std::string org = name.substr(0, name.find('/')), model = name.substr(name.find('/') + 1);
  const fs::path repo = cache_root() / ("models--" + org + "--" + model);
  // A cached model returns here, before the settings are read or the network is used.
  if (auto snap = cached_snapshot(repo)) return snap->string();
  const std::string looked = " Looked in: " + (repo / "snapshots").string() + ".";
  const ModelSource source = source_reader() ? source_reader()() : ModelSource();
  // The setting overrides its environment variable, but HF_HUB_OFFLINE blocks downloads even when
  // the setting allows them.
  const bool allowed = source.downloads ? *source.downloads : env_downloads_allowed();
  if (!allowed || hub_offline())
    throw std::runtime_error("local embedding model " + name + " is not in the model cache and downloads are off (" +
                             (allowed ? std::string("environment HF_HUB_OFFLINE") : downloads_named(source)) + ")." +
                             looked + how);
  try {
    download(name, repo, source);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + "." + looked + " Hub: " + hub_url(source) + " (" +
                             hub_named(source) + ")." + how);
  }
  // The result passes the same completeness check as a cache hit instead of being assumed good.
  if (auto snap = cached_snapshot(repo)) return snap->string();
  throw std::runtime_error("local embedding model " + name + " is incomplete after its download." + looked + how);
}

// Replaces the previous hook; an empty function turns the notice off.
void set_download_notice(std::function<void(const std::string&)> notice) { download_notice() = std::move(notice); }

void set_source_reader(std::function<ModelSource()> reader) { source_reader() = std::move(reader); }

}  // namespace kcore::model
