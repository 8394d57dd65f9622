// The AQL statements the graph store sends, kept in one place: production
// sends exactly these texts, and the engine's statement test and the graph
// server benchmark run them from here. Plain C++ (no Python), so that the
// local server's tests can include it; bench/graphdb_bench.py reads the
// R"AQL(...)AQL" constants of this file by name.
#pragma once

#include <string>

namespace kestrune::arango::statements {

// Check, ratchet and entity writes of a fenced batch in one statement, so
// that the server orders concurrent writers. A `repos` document created
// under another repository name (a name the key rule maps to the same key)
// is never taken over. Binds: repo, repo_key, entities, lock_token,
// lock_owner_id.
inline constexpr const char kFencedUpsert[] = R"AQL(
LET current_repo = DOCUMENT("repos", @repo_key)
LET current_token = (current_repo != null AND HAS(current_repo, "last_lock_token") AND current_repo.last_lock_token != null) ? TO_NUMBER(current_repo.last_lock_token) : null
LET current_owner_id = current_repo != null ? current_repo.last_lock_owner_id : null
LET name_conflict = current_repo != null AND current_repo.name != null AND current_repo.name != @repo
LET stale_token = current_token != null AND @lock_token < current_token
LET owner_conflict = @lock_owner_id != null AND current_token != null AND @lock_token == current_token AND current_owner_id != null AND current_owner_id != @lock_owner_id
LET accepted = !name_conflict AND !stale_token AND !owner_conflict
LET ratchet = (
  FOR once IN (accepted ? [1] : [])
    UPSERT { _key: @repo_key }
    INSERT { _key: @repo_key, name: @repo, last_lock_token: @lock_token, last_lock_owner_id: @lock_owner_id, lock_fenced_at: DATE_ISO8601(DATE_NOW()) }
    UPDATE { last_lock_token: @lock_token, last_lock_owner_id: @lock_owner_id, lock_fenced_at: DATE_ISO8601(DATE_NOW()) }
    IN repos
    RETURN 1
)
LET writes = (
  FOR entity IN (accepted ? @entities : [])
    LET doc = MERGE(entity, { _key: TO_STRING(entity._key) })
    UPSERT { _key: doc._key }
    INSERT doc
    UPDATE UNSET(doc, "_key")
    IN code_entities
    RETURN 1
)
RETURN {
  accepted: accepted,
  stale_token: stale_token,
  owner_conflict: owner_conflict,
  current_token: current_token,
  current_owner_id: current_owner_id,
  written: accepted ? LENGTH(writes) : 0,
  name_conflict: name_conflict,
  current_name: current_repo != null ? current_repo.name : null
}
)AQL";

// Batch edge writes. Binds: edges.
inline constexpr const char kUpsertRelationships[] =
    R"AQL(FOR doc IN @edges UPSERT { _key: doc._key } INSERT doc UPDATE doc IN relationships RETURN 1)AQL";
inline constexpr const char kUpsertFileContains[] =
    R"AQL(FOR doc IN @edges UPSERT { _key: doc._key } INSERT doc UPDATE doc IN file_contains RETURN 1)AQL";

// Batch baseline writes. Binds: documents.
inline constexpr const char kUpsertFileBaselines[] =
    R"AQL(FOR doc IN @documents UPSERT { _key: doc._key } INSERT doc UPDATE doc IN file_baselines RETURN 1)AQL";

// Names of the entities of one file (of one repository, or of all when
// @repo is null). Binds: file, repo.
inline constexpr const char kEntityNamesByFile[] =
    R"AQL(FOR entity IN code_entities FILTER entity.file == @file FILTER @repo == null OR entity.repo == @repo RETURN entity.name)AQL";

// Entities named @name or one of its chunks ("@name[n]"), of one repository
// and file unless @repo / @file is null, first lines first. Binds: repo,
// name, file, limit.
inline constexpr const char kEntityCandidates[] =
    R"AQL(FOR e IN code_entities FILTER @repo == null OR e.repo == @repo FILTER e.name == @name OR (STARTS_WITH(e.name, CONCAT(@name, '[')) AND RIGHT(e.name, 1) == ']') FILTER @file == null OR e.file == @file SORT e.start_line ASC LIMIT @limit RETURN { id: e._id, name: e.name, file: e.file })AQL";

// kEntityCandidates for many names at once: one row per lookup of @lookups
// ({name, file}), the candidates of that name in that file (limit 1) or
// anywhere in the repository (limit 6, file ignored). Binds: lookups, repo.
inline constexpr const char kEntityCandidatesInFiles[] = R"AQL(
FOR q IN @lookups
  LET rows = (
    FOR e IN code_entities
      FILTER @repo == null OR e.repo == @repo
      FILTER e.name == q.name OR (STARTS_WITH(e.name, CONCAT(q.name, '[')) AND RIGHT(e.name, 1) == ']')
      FILTER e.file == q.file
      SORT e.start_line ASC
      LIMIT 1
      RETURN { id: e._id, name: e.name, file: e.file })
  RETURN rows
)AQL";
// [file, name, id] of every entity of the files @files (of one repository
// unless @repo is null), each file's entities by start line, ties in the
// order kEntityCandidatesInFiles sees them (by _key, a stable sort): the
// first row of a file whose name matches a lookup is that lookup's row.
// Binds: files, repo.
inline constexpr const char kEntitiesOfFiles[] = R"AQL(
FOR e IN code_entities
  FILTER @repo == null OR e.repo == @repo
  FILTER e.file IN @files
  SORT e.file, e.start_line ASC
  RETURN [e.file, e.name, e._id]
)AQL";
inline constexpr const char kEntityCandidatesAnywhere[] = R"AQL(
FOR q IN @lookups
  LET rows = (
    FOR e IN code_entities
      FILTER @repo == null OR e.repo == @repo
      FILTER e.name == q.name OR (STARTS_WITH(e.name, CONCAT(q.name, '[')) AND RIGHT(e.name, 1) == ']')
      SORT e.start_line ASC
      LIMIT 6
      RETURN { id: e._id, name: e.name, file: e.file })
  RETURN rows
)AQL";

// Symbol vertices written as _ensure_symbol_node writes them (a partial
// update of an existing one). Binds: symbols.
inline constexpr const char kUpsertSymbols[] =
    R"AQL(FOR doc IN @symbols UPSERT { _key: doc._key } INSERT doc UPDATE doc IN symbol_nodes RETURN 1)AQL";

// Entity `e` lives in the file @file_path, matched by path, base name
// @filename or path suffix.
inline constexpr const char kEntityInFile[] =
    "(e.file == @file_path OR e.file == @filename OR RIGHT(e.file, LENGTH(@filename) + 1) == "
    "CONCAT('/', @filename))";

// Whether some entity lives in the file. Binds: file_path, filename, and
// repo when `by_repo`.
inline std::string file_in_entities(bool by_repo) {
  return std::string("FOR e IN code_entities FILTER ") + kEntityInFile +
         (by_repo ? " AND e.repo == @repo" : "") + " LIMIT 1 RETURN 1";
}

// ---- commit history ----

// Batch commit writes. With @keep_enrichment a stored non-null "summary" or
// "embedding" is not replaced by null. Binds: docs, keep_enrichment.
inline constexpr const char kUpsertCommits[] = R"AQL(
FOR doc IN @docs
  UPSERT { _key: doc._key }
  INSERT doc
  UPDATE MERGE(doc,
    (@keep_enrichment AND doc.summary == null AND OLD.summary != null) ? { summary: OLD.summary } : {},
    (@keep_enrichment AND doc.embedding == null AND OLD.embedding != null) ? { embedding: OLD.embedding } : {})
  IN commits
  RETURN 1
)AQL";

// File vertices inserted where missing, an existing one left as it is (not
// even rewritten): what _ensure_file_node does for each. Binds: files.
inline constexpr const char kInsertFileNodes[] =
    R"AQL(FOR f IN @files INSERT f INTO files OPTIONS { overwriteMode: "ignore" } RETURN 1)AQL";

// Paths of the file vertices of repository @repo. Every vertex of a
// repository is keyed by its file key, which starts with @prefix (the file
// key of the empty path): the server reads that run of keys, not the whole
// collection. The repository is still compared, since other repositories'
// keys may share the prefix ("a.b" and "a_b" sanitize alike). Binds: repo,
// prefix.
inline constexpr const char kFilePathsOfRepo[] =
    R"AQL(FOR f IN files FILTER STARTS_WITH(f._key, @prefix) FILTER f.repo == @repo RETURN f.path)AQL";
// The same over every vertex (a repository that is not a non-empty text).
// Binds: repo.
inline constexpr const char kFilePathsByScan[] = R"AQL(FOR f IN files FILTER f.repo == @repo RETURN f.path)AQL";

// The relationship edges of the files @files whose line lies in one of
// @ranges ({start, end}), of one repository unless @repo is null: the
// per-file removal, file by file in one statement. @files holds each path
// once. Binds: files, repo, ranges.
inline constexpr const char kRemoveRelationshipsOfFiles[] = R"AQL(
FOR file IN @files
  FOR rel IN relationships
    FILTER rel.file == file
    FILTER @repo == null OR rel.repo == @repo
    FILTER rel.line != null
    FILTER LENGTH(FOR r IN @ranges FILTER rel.line >= r.start AND rel.line <= r.end LIMIT 1 RETURN 1) > 0
    REMOVE rel IN relationships
    RETURN 1
)AQL";

// Batch commit edge writes. Binds: edges.
inline constexpr const char kUpsertCommitTouches[] =
    R"AQL(FOR doc IN @edges UPSERT { _key: doc._key } INSERT doc UPDATE doc IN commit_touches RETURN 1)AQL";
inline constexpr const char kUpsertModifiedIn[] =
    R"AQL(FOR doc IN @edges UPSERT { _key: doc._key } INSERT doc UPDATE doc IN modified_in RETURN 1)AQL";

// [file, key] of the entities of the files @files (exact paths), of one
// repository unless @repo is null. Binds: files, repo.
inline constexpr const char kEntityKeysByFiles[] =
    R"AQL(FOR e IN code_entities FILTER e.file IN @files FILTER @repo == null OR e.repo == @repo RETURN [e.file, e._key])AQL";


// LET matched = the commit's changed files that match @file_path (by path,
// base name @filename or path suffix); with `null_escape`, every file
// matches when @file_path is null.
inline std::string matched_files_let(bool null_escape) {
  return std::string(
             "LET matched = (FOR f IN (IS_ARRAY(commit.changed_files) ? commit.changed_files : [])\n"
             "        FILTER ") +
         (null_escape ? "@file_path == null OR " : "") +
         "f == @file_path\n"
         "        OR f == @filename\n"
         "        OR RIGHT(f, LENGTH(@filename) + 1) == CONCAT('/', @filename)\n"
         "        RETURN f)\n";
}

// The start of the object a commit search returns; the caller closes it.
inline constexpr const char kCommitHit[] =
    "RETURN {sha: commit.commit_sha, message: commit.message, summary: commit.summary, "
    "author: commit.author, timestamp: commit.timestamp, matched_files: matched";

// Commits that changed a file, newest first. Binds: repo, file_path,
// filename, limit.
inline std::string commits_for_file() {
  return std::string(
             "FOR commit IN commits\n"
             "    FILTER @repo == null OR commit.repo == @repo\n    ") +
         matched_files_let(false) +
         "    FILTER LENGTH(matched) > 0\n"
         "    SORT commit.timestamp DESC\n"
         "    LIMIT @limit\n    " +
         kCommitHit + "}";
}

}  // namespace kestrune::arango::statements
