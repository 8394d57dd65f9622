// A snapshot read in pieces on several threads, with its indexes built
// after the documents, gives the state that applying its records one by
// one gives, and fails as that does on the first bad record.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_dir.hpp"
#include "database.hpp"

namespace graphdb::server {
namespace {

// "k12" and the like (appended, not "k" + text: GCC 12 warns wrongly there).
std::string named(const char* head, const std::string& tail) {
  std::string out(head);
  out += tail;
  return out;
}
std::string named(const char* head, size_t i) { return named(head, std::to_string(i)); }

// One record as a line: the CRC-32 of the JSON text in eight hex digits, a space, the JSON and a
// line feed. The checksum covers the JSON alone, so neither the space nor the line feed counts
// towards it.
std::string framed_line(const std::string& json) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08lx",
                crc32(0L, reinterpret_cast<const Bytef*>(json.data()), static_cast<uInt>(json.size())));
  return std::string(crc) + " " + json + "\n";
}

Json op(const char* kind, const char* col, Json data) {
  return Json{{"op", kind}, {"db", "g"}, {"col", col}, {"data", std::move(data)}};
}

// The number drives the indexed fields. With n = 12 the path is "p12", the kind "fn" (12 is
// divisible by 3) and opt is "o2" (12 % 5). Documents whose n is not divisible by 4 have no opt,
// which gives the sparse index something to leave out.
Json doc(const std::string& key, const std::string& repo, int n) {
  Json d{{"_key", key}, {"_id", named("docs/", key)}, {"_rev", named("_r", key)}, {"repo", repo}, {"path", named("p", n)},
         {"meta", {{"kind", n % 3 == 0 ? "fn" : "class"}, {"deep", Json::array({Json::array({n})})}}}, {"n", n}};
  if (n % 4 == 0) d["opt"] = named("o", n % 5);
  return d;
}

// Records of every kind a replay meets: documents before and after an
// index exists, overwrites that move index entries, removes, a dropped and
// a late index, a truncated collection filled again, edges.
std::vector<Json> records() {
  // The order is part of the data: the database comes before its collections, and these before
  // their indexes and documents.
  std::vector<Json> out;
  out.push_back(Json{{"op", "createDatabase"}, {"db", "g"}, {"col", ""}, {"data", nullptr}});
  out.push_back(op("createCollection", "docs", {{"id", "120"}, {"type", 2}, {"isSystem", false}}));
  out.push_back(op("createCollection", "edges", {{"id", "121"}, {"type", 3}, {"isSystem", false}}));
  out.push_back(op("createCollection", "scratch", {{"id", "122"}, {"type", 2}, {"isSystem", false}}));
  auto index = [](const char* col, int number, std::vector<std::string> fields, bool unique, bool sparse) {
    return op("createIndex", col, {{"id", std::string(col) + named("/", number)},
                                   {"name", named("idx", number)}, {"type", "persistent"},
                                   {"fields", fields}, {"unique", unique}, {"sparse", sparse}});
  };
  out.push_back(index("docs", 1, {"repo"}, false, false));
  // Unique on the pair: repo repeats every seven documents, but path differs with each n, so no
  // record here breaks the rule.
  out.push_back(index("docs", 2, {"repo", "path"}, true, false));
  out.push_back(index("docs", 3, {"opt"}, false, true));
  out.push_back(index("docs", 4, {"n"}, false, false));
  out.push_back(index("scratch", 1, {"repo"}, false, false));
  // Keys run from k1000 to k1299, all of one width, so their order as text is also their order by
  // number.
  for (int i = 0; i < 300; ++i) out.push_back(op("put", "docs", doc(named("k", 1000 + i), named("r", i % 7), i)));
  for (int i = 0; i < 40; ++i)
    out.push_back(op("put", "scratch", {{"_key", named("s", i)}, {"repo", named("r", i % 2)}}));
  // The index on scratch has to lose its 40 entries here too. Afterwards a lookup may find just
  // the document "after" under r9, and nothing under r0 or r1.
  out.push_back(op("truncate", "scratch", nullptr));
  out.push_back(op("put", "scratch", {{"_key", "after"}, {"repo", "r9"}}));
  for (int i = 0; i < 200; ++i)
    out.push_back(op("put", "edges", {{"_key", named("e", i)}, {"_from", named("docs/k", 1000 + i % 13)},
                                      {"_to", named("docs/k", 1000 + i % 29)}, {"w", i}}));
  // This index arrives when its 300 documents already exist, and it reads a nested field.
  out.push_back(index("docs", 5, {"meta.kind"}, false, false));
  out.push_back(op("dropIndex", "docs", {{"id", "docs/4"}}));
  // Overwrites every seventh document with n raised by one, so its index entries have to move. For
  // example k1007 goes from repo r0 and path p7 to "moved" and p8, and gains opt "o3". A stale
  // entry would show up in a lookup of r0.
  for (int i = 0; i < 300; i += 7) out.push_back(op("put", "docs", doc(named("k", 1000 + i), "moved", i + 1)));
  // Some of these documents were overwritten just before, such as k1056 (56 is in both series), so
  // the remove has to clear the newer index entries.
  for (int i = 1; i < 300; i += 11) out.push_back(op("remove", "docs", {{"_key", named("k", 1000 + i)}}));
  out.push_back(op("put", "docs", doc("a-first", "r1", 5000)));  // out of key order
  for (int i = 0; i < 200; i += 3) out.push_back(op("remove", "edges", {{"_key", named("e", i)}}));
  return out;
}

std::string snapshot_text(const std::vector<Json>& recs) {
  std::string text;
  for (const auto& r : recs) text += framed_line(r.dump());
  return text;
}

// The reference: every record applied on its own, indexes kept as it goes.
void apply_one_by_one(Engine& engine, const std::vector<Json>& recs) {
  // Each record goes in as a batch of its own, so no work is shared between records.
  for (const auto& r : recs) engine.apply({Mutation::from_json(r)});
}

// Documents, index descriptions, and what each index answers (through
// queries that read it, never the collection).
std::vector<std::string> state(Engine& engine) {
  std::vector<std::string> out;
  // The documents are read before the insert probes below, since an accepted probe adds a
  // document.
  for (const auto& m : engine.snapshot()) out.push_back(m.to_json().dump());
  auto lookups = [&](const std::string& col, const std::string& field, const std::set<Json>& values) {
    for (const Json& v : values) {
      QueryResult r = engine.query("g", "FOR d IN " + col + " FILTER d." + field + " == @v SORT d._key RETURN d._key",
                                   Json{{"v", v}});
      // No full scan means that the answer came from the index. Without this check a broken index
      // could hide behind a correct scan of the collection.
      EXPECT_EQ(r.extra["stats"]["scannedFull"], 0) << col << " " << field;
      out.push_back(col + " " + field + " " + v.dump() + " " + r.result.dump());
    }
  };
  // The sets also hold values that match nothing, such as "none", o5 to o9 and edge ends from
  // k1029 on. Their empty answers show that an index has no extra entries.
  std::set<Json> repos, opts, kinds, ends;
  for (int i = 0; i < 10; ++i) repos.insert(named("r", i)), opts.insert(named("o", i));
  repos.insert("moved");
  kinds = {"fn", "class", "none"};
  for (int i = 0; i < 40; ++i) ends.insert(named("docs/k", 1000 + i));
  lookups("docs", "repo", repos);
  lookups("docs", "opt", opts);
  lookups("docs", "meta.kind", kinds);
  lookups("scratch", "repo", repos);
  lookups("edges", "_from", ends);
  lookups("edges", "_to", ends);
  // The unique index holds the documents' pairs.
  for (const char* key : {"k1000", "k1003", "a-first"}) {
    std::optional<Json> d = engine.get("g", "docs", key);
    if (!d) continue;
    // The copy has no _key, so a clash of keys cannot refuse it; the unique index on repo and path
    // has to. The outcome and the error code become part of the compared state.
    Json copy{{"repo", (*d)["repo"]}, {"path", (*d)["path"]}};
    try {
      engine.insert("g", "docs", copy);
      out.push_back(std::string("accepted ") + key);
    } catch (const ArangoError& e) {
      out.push_back(std::string("refused ") + key + " " + std::to_string(e.code()));
    }
  }
  return out;
}

// How one load is divided: the number of threads and the size aimed at for each piece of the text.
struct Split {
  size_t threads, piece_bytes;
};
// The first entry reads the whole text as one piece on one thread and gives the reference message
// in the error tests. Pieces of 1 byte are smaller than any record, and the other sizes do not
// match record lengths, so a cut at exactly that size would fall inside a line.
const Split kSplits[] = {{1, size_t(1) << 30}, {1, 1}, {2, 1}, {3, 100}, {4, 777}, {4, 4096}, {8, 20000}};

TEST(SnapshotLoad, PiecesAndThreadsGiveTheOneByOneState) {
  std::vector<Json> recs = records();
  std::string text = snapshot_text(recs);
  Engine reference;
  apply_one_by_one(reference, recs);
  std::vector<std::string> expected = state(reference);
  // Guards against an empty comparison: two engines that both hold nothing would also be equal.
  ASSERT_GT(expected.size(), 400u);
  for (const Split& s : kSplits) {
    Engine engine;
    load_snapshot(engine, text, "snap", s.threads, s.piece_bytes);
    EXPECT_EQ(state(engine), expected) << s.threads << " threads, pieces of " << s.piece_bytes;
  }
  // Later replays (the journal) keep the built indexes up to date.
  Engine engine;
  load_snapshot(engine, text, "snap", 4, 777);
  // k1002 and k1005 were neither moved nor removed by the records, so both still exist. One
  // changes its repo from r2 to "late" and the other goes away, which needs index entries that the
  // load built to be found and taken out.
  std::vector<Json> more = {op("put", "docs", doc("k1002", "late", 1)), op("remove", "docs", {{"_key", "k1005"}})};
  apply_one_by_one(engine, more);
  apply_one_by_one(reference, more);
  EXPECT_EQ(state(engine), state(reference));
}

// Gives the message of a failed load, or "loaded". Each call has its own engine, so what a failed
// load leaves behind cannot affect the next one.
std::string load_error(const std::string& text, const Split& s) {
  Engine engine;
  try {
    load_snapshot(engine, text, "snap", s.threads, s.piece_bytes);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "loaded";
}

TEST(SnapshotLoad, TheFirstBadRecordFailsTheLoadWhateverThePieces) {
  std::vector<Json> recs = records();
  std::string good = snapshot_text(recs);
  size_t line_400 = 0;
  // Skips 400 lines, so the offset is the start of the record with index 400. Before the edges
  // come 9 setup records, 300 documents, 40 scratch documents, the truncate and "after", 351 in
  // all, so this is edge e49. The database and its collections exist by then.
  for (int i = 0; i < 400; ++i) line_400 = good.find('\n', line_400) + 1;
  // Faults are put in at a known offset. The zeros replace the eight checksum digits without
  // moving the text after them; the framed lines have a correct checksum, so their fault is found
  // only when the record is parsed or applied.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // a part of the message
  } cases[] = {
      {"bad checksum", good.substr(0, line_400) + "00000000" + good.substr(line_400 + 8),
       named("snap is damaged at offset ", line_400)},
      {"no newline at the end", good.substr(0, good.size() - 1),
       named("snap is damaged at offset ", good.rfind('\n', good.size() - 2) + 1)},
      {"not JSON", good.substr(0, line_400) + framed_line("{\"op\":") + good.substr(line_400),
       named("snap is damaged at offset ", line_400) + ": a record that is not JSON"},
      {"unknown op", good.substr(0, line_400) + framed_line(R"({"op":"zap","db":"g"})") + good.substr(line_400),
       "unknown op zap"},
      {"unknown collection", good.substr(0, line_400) + framed_line(op("put", "nowhere", {{"_key", "x"}}).dump()) +
                                 good.substr(line_400),
       "collection or view not found: nowhere"},
      {"key not a string", good.substr(0, line_400) + framed_line(op("put", "docs", {{"_key", 7}}).dump()) +
                               good.substr(line_400),
       "malformed mutation"},
      // The earlier of two faults is the one reported.
      {"two faults", good.substr(0, line_400) + framed_line(op("put", "nowhere", {{"_key", "x"}}).dump()) +
                         good.substr(line_400, 5000) + "garbage\n" + good.substr(line_400 + 5000),
       "collection or view not found: nowhere"},
  };
  for (const Case& c : cases) {
    // The one-piece load sets the message, and each other split must give exactly the same text,
    // although its threads may reach a later fault first.
    std::string first = load_error(c.text, kSplits[0]);
    EXPECT_NE(first.find(c.error), std::string::npos) << c.name << ": " << first;
    for (const Split& s : kSplits)
      EXPECT_EQ(load_error(c.text, s), first) << c.name << ", " << s.threads << " threads, pieces of " << s.piece_bytes;
  }
  // An empty text is a valid snapshot without records.
  EXPECT_EQ(load_error("", kSplits[3]), "loaded");
}

// The snapshot a server writes: a head naming the last journal record it
// holds and how many records follow, each record numbered.
std::string numbered_text(const std::vector<Json>& recs, uint64_t seq) {
  std::string text = framed_line(Json{{"seq", seq}, {"records", recs.size()}}.dump());
  for (size_t i = 0; i < recs.size(); ++i) {
    Json r = recs[i];
    // Numbers start at 1 and are added before framing, so the checksum covers them.
    r["n"] = i + 1;
    text += framed_line(r.dump());
  }
  return text;
}

// Offset of line `i` (0: the first) of `text`.
size_t line_offset(const std::string& text, int i) {
  // Passing the number of lines gives the end of the text. A larger `i` is not allowed: find()
  // would return npos, and npos + 1 wraps to 0.
  size_t at = 0;
  while (i-- > 0) at = text.find('\n', at) + 1;
  return at;
}

std::string without_line(const std::string& text, int i) {
  size_t at = line_offset(text, i);
  return text.substr(0, at) + text.substr(text.find('\n', at) + 1);
}

TEST(SnapshotLoad, NumberedRecordsLoadAndNoneGoesMissingUnseen) {
  std::vector<Json> recs = records();
  std::string good = numbered_text(recs, 41);
  Engine reference;
  apply_one_by_one(reference, recs);
  for (const Split& s : kSplits) {
    Engine engine;
    // The load returns the journal number from the head, so the caller knows which records the
    // snapshot already holds.
    EXPECT_EQ(load_snapshot(engine, good, "snap", s.threads, s.piece_bytes), 41u);
    EXPECT_EQ(state(engine), state(reference)) << s.threads << " threads, pieces of " << s.piece_bytes;
  }
  {
    Engine engine;  // one written before records were numbered
    // Without a head there is no journal number to return, and the result is 0.
    EXPECT_EQ(load_snapshot(engine, snapshot_text(recs), "snap", 4, 777), 0u);
  }
  const size_t count = recs.size();
  size_t line_400 = line_offset(good, 400);
  std::string flipped = good;
  // The checksum and space take 9 characters, so position 40 lies in the JSON. The flip turns the
  // second e of "edges" into an a: the line is still valid JSON, but its checksum no longer
  // matches.
  flipped[line_400 + 40] ^= 0x04;
  // Each deletion leaves only lines with correct checksums, so other evidence has to reveal it: a
  // gap in the numbers, numbers without a head or, for the last record, the total in the head.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // a part of the message
  } cases[] = {
      {"a middle record deleted", without_line(good, 400),
       named("snap is damaged at offset ", line_400) + ": record 401 where record 400 belongs"},
      {"the first record deleted", without_line(good, 1),
       named("snap is damaged at offset ", line_offset(good, 1)) + ": record 2 where record 1 belongs"},
      {"the head deleted", without_line(good, 0),
       "snap is damaged at offset 0: numbered records without the snapshot's head"},
      {"the last record deleted", without_line(good, static_cast<int>(count)),
       named("snap is damaged at offset ", line_offset(good, static_cast<int>(count))) + ": it ends after record " +
           std::to_string(count - 1) + " of the " + std::to_string(count)},
      {"a bit flipped", flipped, named("snap is damaged at offset ", line_400) + ": its checksum does not match"},
      {"cut in its last record", good.substr(0, good.size() - 10),
       named("snap is damaged at offset ", line_offset(good, static_cast<int>(count))) +
           ": its last line is incomplete"},
  };
  for (const Case& c : cases) {
    std::string first = load_error(c.text, kSplits[0]);
    EXPECT_NE(first.find(c.error), std::string::npos) << c.name << ": " << first;
    for (const Split& s : kSplits)
      EXPECT_EQ(load_error(c.text, s), first) << c.name << ", " << s.threads << " threads, pieces of " << s.piece_bytes;
  }
}

}  // namespace
}  // namespace graphdb::server
