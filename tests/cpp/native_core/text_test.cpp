/*
 * Pins exact outputs of small text helpers: token splitting, 32-bit hashing, UTF-8 counting,
 * checks on git ids and paths, model-name parsing and JSON string literals. The tests share no
 * state and touch no files, so each can be read and run alone.
 */
#include "lib/embedders.hpp"
#include "lib/git_history.hpp"
#include "lib/json_writer.hpp"
#include "lib/tokenizer.hpp"
#include "lib/util.hpp"

#include <gtest/gtest.h>

namespace {

using Tokens = std::vector<std::string>;

// In code mode the lowercased whole word comes first, then its parts; a run of capitals gives its
// last letter to the next part, so HTTPRequest splits into http and request. In plain mode camel
// case stays whole while the underscore still splits, and the second option, 2, drops the
// one-letter "a".
TEST(Tokenizer, CodeAwareSplitting) {
  kcore::TokenizerOptions code{true, 1};
  EXPECT_EQ(kcore::tokenize("parseHTTPRequest(x)", code), (Tokens{"parsehttprequest", "parse", "http", "request", "x"}));
  EXPECT_EQ(kcore::tokenize("utf8Decode __init__", code), (Tokens{"utf8decode", "utf8", "decode", "init"}));
  kcore::TokenizerOptions plain{false, 2};
  EXPECT_EQ(kcore::tokenize("getUserName a max_len", plain), (Tokens{"getusername", "max", "len"}));
}

TEST(Hashing, Murmur3KnownValues) {
  EXPECT_EQ(kcore::hash32("", 0), 0u);
  EXPECT_EQ(kcore::hash32("hello", 0), 0x248bfa47u);
  EXPECT_EQ(kcore::hash32("The quick brown fox jumps over the lazy dog", 0), 0x2e4ff723u);
}

TEST(Utf8, CodePoints) {
  EXPECT_EQ(kcore::utf8_length("h\xC3\xA9llo"), 5u);
  // Two code points, "h" and a two-byte letter, take 3 bytes. A count past the end, as in the next
  // check, yields the whole length.
  EXPECT_EQ(kcore::utf8_prefix_bytes("h\xC3\xA9llo", 2), 3u);
  EXPECT_EQ(kcore::utf8_prefix_bytes("ab", 5), 2u);
}

TEST(GitInput, ObjectIdsAndPaths) {
  EXPECT_TRUE(kcore::is_object_id(std::string(40, 'a')));
  EXPECT_TRUE(kcore::is_object_id(std::string(64, 'F')));
  EXPECT_FALSE(kcore::is_object_id(std::string(39, 'a')));
  EXPECT_FALSE(kcore::is_object_id(std::string(39, 'a') + "g"));
  EXPECT_FALSE(kcore::is_object_id("HEAD"));
  EXPECT_EQ(kcore::checked_relative_path("./a//b/./c.py"), "a/b/c.py");
  EXPECT_THROW(kcore::checked_relative_path("a/../../b"), kcore::ValueError);
  EXPECT_THROW(kcore::checked_relative_path("/etc/passwd"), kcore::ValueError);
  EXPECT_THROW(kcore::checked_relative_path("./"), kcore::ValueError);
}

TEST(LocalModels, OnlyHashNamesAreFeatureHashing) {
  EXPECT_EQ(kcore::hash_model_dimension("hash-384"), 384u);
  EXPECT_EQ(kcore::hash_model_dimension("hash-8"), 8u);
  EXPECT_EQ(kcore::hash_model_dimension("jinaai/jina-embeddings-v2-base-code"), std::nullopt);
  EXPECT_EQ(kcore::hash_model_dimension("kestrune-local-384"), std::nullopt);
  // The prefix commits a name to feature hashing, so a bad size after it throws, whereas a name
  // without the prefix yields nullopt.
  for (const char* bad : {"hash-", "hash-7", "hash-99999", "hash-12x"})
    EXPECT_THROW(kcore::hash_model_dimension(bad), kcore::ValueError) << bad;
}

// The plain flag holds only when the text can stand between quotes unchanged. In these cases an
// invalid sequence yields one U+FFFD per byte, so the three bytes ED A0 80 become three of them.
TEST(JsonWriter, StringLiteralsRepairInvalidUtf8) {
  struct Case {
    std::string text, literal;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"src/main.py", "\"src/main.py\"", true},
      {"", "\"\"", true},
      {"na\xC3\xAFve \xE2\x98\x83 \xF0\x9F\x98\x80", "\"na\xC3\xAFve \xE2\x98\x83 \xF0\x9F\x98\x80\"", true},
      {"q\"b\\s", "\"q\\\"b\\\\s\"", false},
      {"t\tn\nr\rb\bf\f\x01\x1f\x7f", "\"t\\tn\\nr\\rb\\bf\\f\\u0001\\u001f\x7f\"", false},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\"", false},                        // not a lead byte
      {"\x80x", "\"\xEF\xBF\xBDx\"", false},                             // lone continuation
      {"cut\xC3", "\"cut\xEF\xBF\xBD\"", false},                        // truncated sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", false},                // overlong '/'
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", false},  // encoded surrogate
      {"a\xFF\"", "\"a\xEF\xBF\xBD\\\"\"", false},
  };
  for (const auto& c : cases) {
    // Starting from "x" shows that the literal is appended and earlier output survives.
    std::string out = "x";
    kcore::append_json_string(out, c.text);
    EXPECT_EQ(out, "x" + c.literal) << c.text;
    EXPECT_EQ(kcore::json_plain(c.text), c.plain) << c.text;
  }
}

}  // namespace
