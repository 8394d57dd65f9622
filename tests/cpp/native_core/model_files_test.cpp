// The model file readers: tokenizer.json (WordPiece with the BERT normaliser,
// byte-level BPE) and safetensors, on small files written here.
#include "lib/model/hf_tokenizer.hpp"
#include "lib/model/safetensors.hpp"
#include "lib/util.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using kcore::Json;
using kcore::model::HfTokenizer;
using kcore::model::SafeTensors;
using Ids = std::vector<int32_t>;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kmodelXXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string write(const std::string& name, const std::string& bytes) const {
    const fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

 private:
  fs::path root_;
};

// ------------------------------------------------------------ tokenizers

const char* kWordPiece = R"json({
  "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                 "strip_accents": null, "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
    "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                       "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}},
  "added_tokens": [{"id": 3, "content": "[SEP]", "special": true}],
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 12,
    "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "hello": 4, "world": 5, "cafe": 6, ",": 7,
              "!": 8, "un": 9, "##aff": 10, "##able": 11, "日": 12, "本": 13, "naive": 14, "(": 15, ")": 16,
              "x": 17}}
})json";

TEST(WordPieceTokenizer, NormalisesSplitsAndMatchesSubwords) {
  TempDir dir;
  const auto tok = HfTokenizer::load(dir.write("tokenizer.json", kWordPiece));
  const struct {
    const char* text;
    size_t limit;
    Ids want;
  } cases[] = {
      {"Hello, WORLD!", 64, {2, 4, 7, 5, 8, 3}},         // lowercase; punctuation splits and stays
      {"Café  naïve", 64, {2, 6, 14, 3}},                // accents stripped (lowercase implies it)
      {"日本", 64, {2, 12, 13, 3}},                      // CJK characters are words of their own
      {"日本語", 64, {2, 12, 13, 1, 3}},                  // ... an unknown one is [UNK] alone
      {"unaffable", 64, {2, 9, 10, 11, 3}},              // longest-match-first subwords
      {"unaffablex", 64, {2, 1, 3}},                     // one unmatched piece: the whole word is [UNK]
      {"hello\u200Bworld\x01 x", 64, {2, 1, 17, 3}},     // format/control characters removed, not spaces
      {"hello\tworld\n", 64, {2, 4, 5, 3}},              // whitespace of any kind separates
      {"(x)unaffableunaffable", 64, {2, 15, 17, 16, 1, 3}},  // longer than max_input_chars_per_word
      {"hello [SEP] world", 64, {2, 4, 3, 5, 3}},        // a special token written in the text
      {"", 64, {2, 3}},
      {"hello world hello world", 4, {2, 4, 5, 3}},      // cut to the limit, the specials kept
      {"unaffable", 4, {2, 9, 10, 3}},                   // ... even inside a word
  };
  for (const auto& c : cases) EXPECT_EQ(tok->encode(c.text, c.limit), c.want) << c.text;
}

// Byte-level BPE: every byte mapped to a printable character (space to "Ġ",
// 0xC3 0xA9 of "é" to "Ã©"), then the lowest-ranked merge first.
const char* kBpe = R"json({
  "normalizer": null,
  "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true},
  "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]},
  "model": {"type": "BPE", "unk_token": null,
    "vocab": {"<s>": 0, "<pad>": 1, "</s>": 2, "l": 3, "o": 4, "w": 5, "e": 6, "r": 7, "Ġ": 8, "lo": 9,
              "low": 10, "er": 11, "Ġlow": 12, "lower": 13, "Ã": 14, "©": 15, "Ã©": 16, "1": 17, "2": 18},
    "merges": ["l o", "lo w", "e r", "Ġ low", "low er", "Ã ©"]}
})json";

TEST(ByteLevelBpeTokenizer, MergesByRank) {
  TempDir dir;
  const auto tok = HfTokenizer::load(dir.write("tokenizer.json", kBpe));
  const struct {
    const char* text;
    size_t limit;
    Ids want;
  } cases[] = {
      {"lower", 64, {0, 13, 2}},            // l o -> lo w -> e r -> low er
      {"lower lower", 64, {0, 13, 12, 11, 2}},  // "Ġ low" ranks before "low er": Ġlow + er
      {"é", 64, {0, 16, 2}},                // the two UTF-8 bytes, merged
      {"lowé", 64, {0, 10, 16, 2}},         // letters stay one piece across the non-ASCII one
      {"12", 64, {0, 17, 18, 2}},           // no merge: one id per symbol
      {"low12", 64, {0, 10, 17, 18, 2}},    // letters and digits are separate pieces
      {"", 64, {0, 2}},
      {"lower lower lower", 3, {0, 13, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(tok->encode(c.text, c.limit), c.want) << c.text;
}

// A tokenizer.json whose `member` nests Sequence `depth` levels deep around `leaf`.
std::string nested(const std::string& member, const std::string& list, const std::string& leaf, int depth = 40000) {
  std::string text = "{\"" + member + "\": ";
  for (int i = 0; i < depth; ++i) text += "{\"type\": \"Sequence\", \"" + list + "\": [";
  text += leaf;
  for (int i = 0; i < depth; ++i) text += "]}";
  return text + ", \"model\": {\"type\": \"WordPiece\", \"vocab\": {\"[UNK]\": 0}}}";
}

TEST(Tokenizers, RefuseWhatTheyCannotReproduce) {
  TempDir dir;
  std::string unknown_norm = kWordPiece;
  unknown_norm.replace(unknown_norm.find("BertNormalizer"), 14, "Precompiled");
  std::string unk_missing = kWordPiece;
  unk_missing.replace(unk_missing.find("\"[UNK]\": 1"), 10, "\"[UNKNOWN]\": 1");
  const struct {
    std::string json, error;
  } cases[] = {
      {unknown_norm, "normalizer 'Precompiled' is not supported"},
      {unk_missing, "unk_token '[UNK]' is not in the vocabulary"},
      {R"({"model": {"type": "Unigram", "vocab": []}})", "tokenizer model type 'Unigram' is not supported"},
      {R"({"model": {"type": "WordPiece"}})", "the tokenizer model has no vocab"},
      {R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": {"id": 1}}}})", "id of '[UNK]' is not a number"},
      {R"({"model": {"type": "BPE", "merges": [], "vocab": {"a": "1"}}})", "id of 'a' is not a number"},
      {"{not json", "is not valid JSON"},
      {R"({"normalizer": null})", "has no tokenizer model"},
      {R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": 0}, "unk_token": 5}})", "type must be string"},
      {"{\"model\": {\"type\": \"Word\xffPiece\"}}", "is not valid UTF-8 (byte 24)"},
      {nested("normalizer", "normalizers", "{\"type\": \"Lowercase\"}"), "nests JSON deeper than"},
      {nested("pre_tokenizer", "pretokenizers", "{\"type\": \"Whitespace\"}"), "nests JSON deeper than"},
      {nested("post_processor", "processors", "{\"type\": \"ByteLevel\"}"), "nests JSON deeper than"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("tokenizer.json", c.json);
    try {
      HfTokenizer::load(path);
      ADD_FAILURE() << "loaded: " << c.json;
    } catch (const kcore::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(path, 0), 0u) << e.what();  // the file is named first
    }
  }
}

TEST(WordPieceTokenizer, FollowsTheBertCharacterClasses) {
  // Unassigned (U+0378) and private-use (U+E000) code points are neither
  // control nor whitespace: kept. U+2B820 is outside the split ideographs,
  // U+2B920 inside; U+3000 is a space (Zs), U+2028 separates words.
  std::string json = kWordPiece;
  json.replace(json.find("\"x\": 17}"), 8,
               "\"x\": 17, \"a𫠠b\": 18, \"x\u0378\": 19, \"\ue000\": 20, \"𫤠\": 21, "
               "\"a\": 22, \"b\": 23}");
  TempDir dir;
  const auto tok = HfTokenizer::load(dir.write("tokenizer.json", json));
  const struct {
    const char* text;
    Ids want;
  } cases[] = {
      {"a𫠠b", {2, 18, 3}},
      {"a𫤠b", {2, 22, 21, 23, 3}},
      {"x͸", {2, 19, 3}},
      {" x", {2, 20, 17, 3}},
      {"a　b x", {2, 22, 23, 17, 3}},
      {"a­b", {2, 1, 3}},  // soft hyphen (Cf) and DEL (Cc) removed: "ab" is unknown
  };
  for (const auto& c : cases) EXPECT_EQ(tok->encode(c.text, 64), c.want) << c.text;
}

TEST(Tokenizers, VocabularyKeysReadAlikeWithOrWithoutTheGenericParser) {
  // The vocabulary is read by hand unless something in the document is
  // beyond that reader, here a byte order mark: both ways give one result.
  TempDir dir;
  const std::string json = R"json({"pre_tokenizer": {"type": "WhitespaceSplit"},
    "model": {"type": "WordPiece", "unk_token": "[UNK]",
      "vocab": {"[UNK]": 0, "caf\u00e9": 1, "\ud83d\ude00": 2, "a\"b": 3, "c\\d": 4, "x\/y": 5,
                "dup": 6, "dup": 7, "日本": 8, "-1": -1, "big": 2147483647}}})json";
  const Ids want = {1, 2, 3, 4, 5, 7, 8, 0};
  for (const std::string& bom : {std::string(), std::string("\xEF\xBB\xBF")}) {
    const auto tok = HfTokenizer::load(dir.write("tokenizer.json", bom + json));
    EXPECT_EQ(tok->encode("café 😀 a\"b c\\d x/y dup 日本 other", 64), want) << (bom.empty() ? "by hand" : "generic");
  }
}

// ------------------------------------------------------------ safetensors

std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[size_t(i)] = char((v >> (8 * i)) & 0xff);
  return s;
}

// A safetensors file: header JSON (padded to 8 bytes as writers do) and data.
std::string safetensors(const Json& header, const std::string& data) {
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  return le64(text.size()) + text + data;
}

template <class T>
std::string bytes_of(std::initializer_list<T> values) {
  std::string s;
  for (T v : values) s.append(reinterpret_cast<const char*>(&v), sizeof v);
  return s;
}

TEST(SafeTensorsReader, WidensEveryFloatType) {
  TempDir dir;
  const std::string f32 = bytes_of<float>({1.0f, -2.5f, 0.125f, 3e-39f});  // the last one subnormal
  const std::string f16 = bytes_of<uint16_t>({0x3C00, 0xC000, 0x0001, 0x7BFF, 0xFBFF});
  const std::string bf16 = bytes_of<uint16_t>({0x3F80, 0xC0A0});
  Json header = {{"__metadata__", {{"format", "pt"}}},
                 {"a", {{"dtype", "F32"}, {"shape", {2, 2}}, {"data_offsets", {0, 16}}}},
                 {"h", {{"dtype", "F16"}, {"shape", {5}}, {"data_offsets", {16, 26}}}},
                 {"b", {{"dtype", "BF16"}, {"shape", {1, 2}}, {"data_offsets", {26, 30}}}},
                 {"i", {{"dtype", "I64"}, {"shape", {1}}, {"data_offsets", {30, 38}}}}};
  const SafeTensors st(dir.write("m.safetensors", safetensors(header, f32 + f16 + bf16 + le64(7))));
  EXPECT_EQ(st.floats("a", {2, 2}), (std::vector<float>{1.0f, -2.5f, 0.125f, 3e-39f}));
  EXPECT_EQ(st.floats("h", {5}),
            (std::vector<float>{1.0f, -2.0f, 5.9604645e-8f, 65504.0f, -65504.0f}));
  EXPECT_EQ(st.floats("b", {1, 2}), (std::vector<float>{1.0f, -5.0f}));
  EXPECT_FALSE(st.has("__metadata__"));
  EXPECT_THROW(st.floats("a", {4}), kcore::ValueError);     // shape other than expected
  EXPECT_THROW(st.floats("i", {1}), kcore::ValueError);     // not a float type
  EXPECT_THROW(st.floats("nope", {1}), kcore::ValueError);  // no such tensor
}

TEST(SafeTensorsReader, RefusesWeightsThatAreNotFiniteNumbers) {
  TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* dtype;
    std::string bytes;
  } cases[] = {
      {"F32", bytes_of<float>({1.0f, nan})},  {"F32", bytes_of<float>({-inf, 1.0f})},
      {"F16", bytes_of<uint16_t>({0x3C00, 0x7E00})}, {"F16", bytes_of<uint16_t>({0x7C00, 0x3C00})},
      {"BF16", bytes_of<uint16_t>({0x7FC0, 0x3F80})},
  };
  for (const auto& c : cases) {
    const uint64_t size = c.bytes.size();
    const Json header = {{"t", {{"dtype", c.dtype}, {"shape", {2}}, {"data_offsets", {0, size}}}}};
    const std::string path = dir.write("m.safetensors", safetensors(header, c.bytes));
    const SafeTensors st(path);
    auto view = [](const SafeTensors& s) { s.view("t", {2}); };
    auto floats = [](const SafeTensors& s) { s.floats("t", {2}); };
    for (void (*read)(const SafeTensors&) : {+view, +floats}) {
      try {
        read(st);
        ADD_FAILURE() << c.dtype << ": accepted";
      } catch (const kcore::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find(path + ": tensor 't' holds values that are not finite numbers"),
                  std::string::npos) << e.what();
      }
    }
  }
}

TEST(SafeTensorsReader, ViewsOutliveTheReader) {
  TempDir dir;
  const std::string f32 = bytes_of<float>({1.0f, -2.5f});
  const std::string f16 = bytes_of<uint16_t>({0x3C00, 0xC000});
  Json header = {{"a", {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {0, 8}}}},
                 {"h", {{"dtype", "F16"}, {"shape", {2}}, {"data_offsets", {8, 12}}}}};
  const std::string path = dir.write("m.safetensors", safetensors(header, f32 + f16));
  kcore::model::Floats a, h;
  {
    const SafeTensors st(path);
    a = st.view("a", {2});  // F32: the mapped bytes themselves
    h = st.view("h", {2});  // F16: widened into its own copy
    EXPECT_THROW(st.view("a", {1, 2}), kcore::ValueError);
  }
  EXPECT_EQ(std::vector<float>(a.begin(), a.end()), (std::vector<float>{1.0f, -2.5f}));
  EXPECT_EQ(std::vector<float>(h.begin(), h.end()), (std::vector<float>{1.0f, -2.0f}));
}

TEST(SafeTensorsReader, RefusesMalformedFiles) {
  TempDir dir;
  auto one = [](const char* dtype, Json shape, uint64_t start, uint64_t end) {
    return Json{{"t", {{"dtype", dtype}, {"shape", shape}, {"data_offsets", {start, end}}}}};
  };
  const std::string data(16, '\0');
  const std::string good = safetensors(one("F32", {4}, 0, 16), data);
  const struct {
    const char* what;
    std::string bytes, error;
  } cases[] = {
      {"shorter than the length field", "abc", "too short"},
      {"header length past the end", le64(1000) + "{}", "header length past the end"},
      {"header length near 2^64", le64(~uint64_t(0) - 3) + "{}", "header length past the end"},
      {"header not JSON", le64(8) + "{oops}  ", "malformed header"},
      {"header not an object", le64(8) + "[1, 2]  ", "not a JSON object"},
      {"truncated data", good.substr(0, good.size() - 4), "byte range outside the file"},
      {"range past the end", safetensors(one("F32", {4}, 8, 24), data), "byte range outside the file"},
      {"range reversed", safetensors(one("F32", {0}, 12, 4), data), "byte range outside the file"},
      {"size not the shape's", safetensors(one("F32", {3}, 0, 16), data), "does not match its shape"},
      {"negative dimension", safetensors(one("F32", {-4}, 0, 16), data), "negative dimension"},
      {"shape overflowing 64 bits", safetensors(one("F32", {uint64_t(1) << 62, 4}, 0, 0), data),
       "does not match its shape"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("bad.safetensors", c.bytes);
    try {
      SafeTensors st(path);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const kcore::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << c.what << ": " << e.what();
    }
  }
  EXPECT_NO_THROW(SafeTensors(dir.write("good.safetensors", good)));
}

}  // namespace
