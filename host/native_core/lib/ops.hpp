// The native core's operations as the extension exposes them: text in,
// text out. Nothing here touches Python, so the binding releases the GIL
// around every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kcore::ops {

std::string handshake();

std::string scan_commits(std::string_view request);
std::string commit_diff_stat(const std::string& repo_path, const std::string& sha);
std::string file_history(std::string_view request);
std::string author_dates(std::string_view request);
std::string repository_root(const std::string& path);

bool should_index_path(std::string_view request);
std::optional<std::string> language_for_path(const std::string& path);
std::optional<std::string> language_for_path_with_mappings(const std::string& path, std::string_view mappings);
void set_custom_lang_mappings(std::string_view mappings);
void invalidate_ignore_cache(const std::string& repo_root);
std::string detect_changes_from_repo(std::string_view request);
std::string scan_config_fingerprint(std::string_view scan_config);

std::string sparse_embed_single(const std::string& text, std::string_view profile);
std::string sparse_embed_batch(std::string_view texts, std::string_view profile);
std::string local_embed_single(const std::string& text, const std::string& model);
std::string local_embed_batch(std::string_view request);
std::string rerank_scores(std::string_view request);

}  // namespace kcore::ops
