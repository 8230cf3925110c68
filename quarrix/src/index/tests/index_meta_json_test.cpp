// The text of meta.json: a golden file with every field kind written byte for byte and read back, what
// absent members read as, and the refusals of the reader.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/json_variant.hpp"
#include "quarrix/src/index/index_meta_json.hpp"
#include "quarrix/src/schema/tests/golden_schema.hpp"

namespace quarrix {
namespace {

using namespace golden_schema;

// The entry only this golden file holds.
constexpr std::string_view kTitleEntry = R"({
  "name": "title",
  "type": "text",
  "options": {
    "indexing": {
      "record": "position",
      "fieldnorms": true,
      "tokenizer": "en_stem"
    },
    "stored": true,
    "fast": {
      "with_tokenizer": "raw"
    },
    "coerce": true
  }
})";

// The golden file, with every field kind in its schema.
const std::string kGolden = R"({
  "index_settings": {
    "docstore_compression": "none",
    "docstore_compress_dedicated_thread": false,
    "docstore_blocksize": 1000000
  },
  "segments": [
    {
      "segment_id": "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0",
      "max_doc": 4294967295,
      "deletes": null
    },
    {
      "segment_id": "00000000-0000-4000-8000-000000000001",
      "max_doc": 10,
      "deletes": {
        "num_deleted_docs": 3,
        "opstamp": 18446744073709551615
      }
    }
  ],
  "schema": )" + pretty_schema_array({kTitleEntry, kCountEntry, kDeltaEntry, kScoreEntry, kFlagEntry,
                                      created_entry("milliseconds"), kCategoryEntry, kBlobEntry, kAttrsEntry,
                                      kPeerEntry},
                                     2) + R"(,
  "opstamp": 42,
  "payload": "say \"hi\"\n\\ caf\u00e9 \u0001 \t"
}
)";

// The golden file as the writer produces it: the payload's é as its UTF-8 bytes.
std::string golden_written() {
  std::string s = kGolden;
  const std::string escaped = "caf\\u00e9";
  s.replace(s.find(escaped), escaped.size(), "caf\xC3\xA9");
  return s;
}

// Checks the parsed values first and the rewritten text after, so a reader and a writer that share
// the same mistake cannot cancel each other out unnoticed.
TEST(IndexMetaJson, GoldenFileIsReadAndWrittenBackByteForByte) {
  auto meta = index_meta_from_json(kGolden);
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  // All three settings differ from the defaults (lz4, true, 16384), so a member the reader skipped
  // would show up here.
  EXPECT_EQ(meta->index_settings, (IndexSettings{Compressor::None, false, 1000000}));
  ASSERT_EQ(meta->segments.size(), 2u);
  EXPECT_EQ(meta->segments[0].segment_id.uuid_string(), "0f1e2d3c4b5a49788796a5b4c3d2e1f0");
  // The largest 32-bit value, one below the 4294967296 that the refusal cases reject.
  EXPECT_EQ(meta->segments[0].max_doc, 4294967295u);
  EXPECT_EQ(meta->segments[0].deletes, std::nullopt);
  // The largest 64-bit value. A reader that went through a double would round it to 2^64 and lose
  // it.
  EXPECT_EQ(meta->segments[1].deletes, (DeleteMeta{3, 18446744073709551615ull}));
  // One field for each entry passed to pretty_schema_array, title included.
  EXPECT_EQ(meta->schema.num_fields(), 10u);
  EXPECT_EQ(meta->opstamp, 42u);
  // The escapes are decoded here. The space after `\x01` also matters to C++, since a hexadecimal
  // escape runs on for as long as hexadecimal digits follow.
  EXPECT_EQ(meta->payload, "say \"hi\"\n\\ caf\xC3\xA9 \x01 \t");

  // Reading gives plain segment records; track() registers them here and yields the form that the
  // writer takes.
  SegmentMetaInventory inventory;
  auto written = index_meta_to_json(meta->track(inventory));
  ASSERT_TRUE(written.has_value());
  // Compares the entire text, so member order, indentation and the final newline are part of the
  // format being tested.
  EXPECT_EQ(*written, golden_written());
}

// A default-constructed meta must give a complete file. The dedicated-thread setting is left out
// at its default of true, and so is the payload key when there is no payload, while empty lists
// and a zero opstamp are still written.
TEST(IndexMetaJson, NewIndexFileHasDefaultsAndNoPayload) {
  IndexMeta meta;
  auto written = index_meta_to_json(meta);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": [],
  "opstamp": 0
}
)");
}

TEST(IndexMetaJson, WritingRefusesTextThatIsNotUtf8) {
  IndexMeta meta;
  // The byte 0xFF cannot occur anywhere in UTF-8, so the payload has no valid form as JSON text.
  meta.payload = "bad \xFF";
  EXPECT_FALSE(index_meta_to_json(meta).has_value());
}

// Accepted files: the file as read, and as written again.
struct AcceptCase {
  // Shown only in test output; it contains spaces and punctuation, which a test name may not.
  const char* what;
  const char* input;
  // Often differs from the input, because the writer has one fixed form for everything the reader
  // accepts.
  const char* written;

  // GoogleTest finds this through the argument's type. Without it a failing case would be printed
  // as the raw bytes of the struct.
  friend void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.what; }
};

class IndexMetaJsonAccepts : public ::testing::TestWithParam<AcceptCase> {};

// Each input is read and written once, and the output must match exactly. Spellings that share an
// expected text are thereby shown to mean the same.
TEST_P(IndexMetaJsonAccepts, ReadsAndWritesBack) {
  auto meta = index_meta_from_json(GetParam().input);
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  SegmentMetaInventory inventory;
  EXPECT_EQ(index_meta_to_json(meta->track(inventory)).value(), GetParam().written);
}

// The opstamp is 7 and not 0, so a reader that ignored the member and left it at zero would fail.
constexpr const char* kEmptyDefault = R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": [],
  "opstamp": 7
}
)";

// Shared by the cases that vary the spelling of the segment. The id comes back in lower case with
// hyphens, and `deletes` is written as null even where the input left it out.
constexpr const char* kOneSegment = R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [
    {
      "segment_id": "abcdef01-2345-4678-9abc-def012345678",
      "max_doc": 5,
      "deletes": null
    }
  ],
  "schema": [],
  "opstamp": 0
}
)";

// In the array form of the whole file the members go segments, settings, schema, opstamp, payload,
// unlike the written order, which starts with the settings. So `[[],{},[],7,null]` has an empty
// segment list and default settings. A settings array may stop early, as `["lz4"]` does. An
// opstamp of `-0` reads as 0, although `-1` is refused. Tests are named by index, so a case added
// in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexMetaJsonAccepts,
    ::testing::Values(
        AcceptCase{"settings absent take the defaults; extra keys are dropped",
                   R"({"opstamp":7,"schema":[],"segments":[],"unknown":{"a":[1,2]},"payload":null})", kEmptyDefault},
        AcceptCase{"settings members absent take their defaults",
                   R"({"index_settings":{},"segments":[],"schema":[],"opstamp":7})", kEmptyDefault},
        AcceptCase{"dedicated thread true is left out",
                   R"({"index_settings":{"docstore_compress_dedicated_thread":true,"docstore_compression":"lz4"},)"
                   R"("segments":[],"schema":[],"opstamp":7})",
                   kEmptyDefault},
        AcceptCase{"settings as an array, trailing members left off",
                   R"({"index_settings":["lz4"],"segments":[],"schema":[],"opstamp":7})", kEmptyDefault},
        AcceptCase{"the whole file as an array", R"([[],{},[],7,null])", kEmptyDefault},
        AcceptCase{"upper-case id, deletes absent",
                   R"({"segments":[{"max_doc":5,"segment_id":"ABCDEF01-2345-4678-9ABC-DEF012345678"}],)"
                   R"("schema":[],"opstamp":0})",
                   kOneSegment},
        AcceptCase{"32-digit id", R"({"segments":[{"segment_id":"abcdef01234546789abcdef012345678","max_doc":5}],)"
                                  R"("schema":[],"opstamp":0})",
                   kOneSegment},
        AcceptCase{"braced id", R"({"segments":[{"segment_id":"{abcdef01-2345-4678-9abc-def012345678}","max_doc":5,)"
                                R"("deletes":null}],"schema":[],"opstamp":0})",
                   kOneSegment},
        AcceptCase{"urn id, segment as an array",
                   R"({"segments":[["urn:uuid:abcdef01-2345-4678-9abc-def012345678",5,null]],"schema":[],"opstamp":-0})",
                   kOneSegment}),
    [](const ::testing::TestParamInfo<AcceptCase>& info) { return "case" + std::to_string(info.index); });

// Refused files: the reader's description, without its position.
struct RefuseCase {
  const char* input;
  // Must match in full, so changing the wording of a reader message means changing it here too.
  const char* description;

  // These cases have no label, so the input itself identifies them; for the first case it is
  // empty.
  friend void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.input; }
};

class IndexMetaJsonRefuses : public ::testing::TestWithParam<RefuseCase> {};

// Covers syntax errors, wrong types, values out of range and broken rules between members, such as
// a segment listed twice. They all have to arrive through the same kind of error message.
TEST_P(IndexMetaJsonRefuses, WithTheReadersMessage) {
  auto meta = index_meta_from_json(GetParam().input);
  ASSERT_FALSE(meta.has_value());
  // Separates the place in the input from the rest of the message, so the table need not spell out
  // a position for each case.
  const auto placed = plat::json::split_position(meta.error().message());
  // A position is required even when the JSON itself is well formed and only a value is refused,
  // as with a malformed id.
  EXPECT_TRUE(placed.position.has_value()) << meta.error().message();
  EXPECT_EQ(placed.description, GetParam().description);
}

// Builds a file with one segment by joining adjacent string literals. `id` brings its own JSON
// quotes, so SEG("7", "1") yields `"segment_id":7,"max_doc":1` and tests a number in place of the
// id. `rest` starts with the max_doc value and may go on with more members, which is how the
// `deletes` cases get in.
#define SEG(id, rest) R"({"segments":[{"segment_id":)" id R"(,"max_doc":)" rest R"(}],"schema":[],"opstamp":0})"
// Everything but the settings is valid here, so a refusal can only come from `s`. The argument
// that ends in `)"` inside its text needs the R"x(...)x" delimiter, or the raw string would stop
// too soon.
#define SETTINGS(s) R"({"index_settings":)" s R"(,"segments":[],"schema":[],"opstamp":0})"
// Expected both for plain `zstd` and for `zstd` with a level. Names such as `brotli`, or `LZ4` in
// capitals, get the unknown-variant message instead.
constexpr const char* kZstd = "unsupported variant `zstd`, please enable Quarrix's `zstd-compression` feature";

// Similar inputs may get different messages. An opstamp of -1 is an invalid value, but
// 18446744073709551616, one past the 64-bit range, is an invalid type. Whole-file and segment
// arrays must be complete: four of five elements are refused, though an object may omit the
// payload. In the id messages characters count from 1, so the final `g` of a 36-character id is at
// 36, while groups count from 0. Replacing one hyphen with `+` is reported as four groups, not as
// a bad character.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexMetaJsonRefuses,
    ::testing::Values(
        RefuseCase{"", "EOF while parsing a value"},
        RefuseCase{"\xEF\xBB\xBF{}", "expected value"},
        RefuseCase{R"({"segments":[],"schema":[],"opstamp":0} x)", "trailing characters"},
        RefuseCase{R"({"segments":[],"schema":[],"opstamp":0}})", "trailing characters"},
        RefuseCase{R"({"segments":[],"schema":[]})", "missing field `opstamp`"},
        RefuseCase{R"({"schema":[],"opstamp":0})", "missing field `segments`"},
        RefuseCase{R"({"segments":[],"opstamp":0})", "missing field `schema`"},
        RefuseCase{R"({"segments":[],"schema":[],"opstamp":0,"opstamp":1})", "duplicate field `opstamp`"},
        // one segment twice (in two spellings of its id): every document of it would be read twice
        RefuseCase{R"({"segments":[{"segment_id":"abcdef01-2345-4678-9abc-def012345678","max_doc":5},)"
                   R"({"segment_id":"ABCDEF01234546789ABCDEF012345678","max_doc":5}],"schema":[],"opstamp":0})",
                   "segment abcdef01234546789abcdef012345678 is listed more than once"},
        RefuseCase{R"(5)", "invalid type: integer `5`, expected struct UntrackedIndexMeta"},
        RefuseCase{R"([[],{},[],7])", "invalid length 4, expected struct UntrackedIndexMeta with 5 elements"},
        RefuseCase{R"([[]])", "invalid length 1, expected struct UntrackedIndexMeta with 5 elements"},
        RefuseCase{R"({"segments":{},"schema":[],"opstamp":0})", "invalid type: map, expected a sequence"},
        RefuseCase{R"({"segments":[],"schema":{},"opstamp":0})", "invalid type: map, expected struct Schema"},
        RefuseCase{R"({"segments":[],"schema":[],"opstamp":0,"payload":3})",
                   "invalid type: integer `3`, expected a string"},
        RefuseCase{R"({"segments":[],"schema":[],"opstamp":-1})", "invalid value: integer `-1`, expected u64"},
        RefuseCase{R"({"segments":[],"schema":[],"opstamp":18446744073709551616})",
                   "invalid type: integer `18446744073709551616`, expected u64"},
        RefuseCase{R"({"segments":[],"schema":[],"opstamp":1.0})", "invalid type: floating point `1.0`, expected u64"},
        RefuseCase{R"({"segments":[],"schema":[],"opstamp":1e3})", "invalid type: floating point `1e3`, expected u64"},
        RefuseCase{R"({"segments":[],"schema":[],"opstamp":"1"})", "invalid type: string \"1\", expected u64"},
        RefuseCase{SETTINGS("null"), "invalid type: null, expected struct IndexSettings"},
        RefuseCase{SETTINGS(R"({"docstore_compression":"zstd"})"), kZstd},
        RefuseCase{SETTINGS(R"x({"docstore_compression":"zstd(compression_level=5)"})x"), kZstd},
        RefuseCase{SETTINGS(R"({"docstore_compression":"LZ4"})"), "unknown variant `LZ4`, expected `none` or `lz4`"},
        RefuseCase{SETTINGS(R"({"docstore_compression":"brotli"})"),
                   "unknown variant `brotli`, expected `none` or `lz4`"},
        RefuseCase{SETTINGS(R"({"docstore_compression":1})"), "invalid type: integer `1`, expected a string"},
        RefuseCase{SETTINGS(R"({"docstore_compress_dedicated_thread":"yes"})"),
                   "invalid type: string \"yes\", expected a boolean"},
        RefuseCase{SETTINGS(R"({"docstore_blocksize":-5})"), "invalid value: integer `-5`, expected u64"},
        RefuseCase{SETTINGS(R"(["lz4",true,1,2])"), "invalid length 4, expected struct IndexSettings with 3 elements"},
        RefuseCase{SEG(R"("abcdef01-2345-4678-9abc-def012345678")", "4294967296"),
                   "invalid value: integer `4294967296`, expected u32"},
        RefuseCase{SEG(R"("abcdef01-2345-4678-9abc-def012345678")", "-1"), "invalid value: integer `-1`, expected u32"},
        RefuseCase{SEG(R"("abcdef01-2345-4678-9abc-def012345678")", R"(1,"deletes":{"opstamp":1})"),
                   "missing field `num_deleted_docs`"},
        RefuseCase{SEG(R"("abcdef01-2345-4678-9abc-def012345678")", R"(1,"deletes":{"num_deleted_docs":1})"),
                   "missing field `opstamp`"},
        RefuseCase{SEG(R"("abcdef01-2345-4678-9abc-def012345678")", R"(1,"deletes":[1])"),
                   "invalid length 1, expected struct DeleteMeta with 2 elements"},
        RefuseCase{SEG(R"("abcdef01-2345-4678-9abc-def012345678")", R"(1,"deletes":5)"),
                   "invalid type: integer `5`, expected struct DeleteMeta"},
        RefuseCase{SEG(R"("abcdef01-2345-4678-9abc-def012345678")",
                       R"(1,"deletes":{"num_deleted_docs":4294967296,"opstamp":0})"),
                   "invalid value: integer `4294967296`, expected u32"},
        RefuseCase{R"({"segments":[["abcdef01-2345-4678-9abc-def012345678",5]],"schema":[],"opstamp":0})",
                   "invalid length 2, expected struct InnerSegmentMeta with 3 elements"},
        RefuseCase{R"({"segments":[{"max_doc":1}],"schema":[],"opstamp":0})", "missing field `segment_id`"},
        RefuseCase{SEG("7", "1"), "invalid type: integer `7`, expected a formatted UUID string"},
        RefuseCase{SEG(R"("abc")", "1"),
                   "UUID parsing failed: invalid length: expected length 32 for simple format or 36 for hyphenated "
                   "format, found 3"},
        RefuseCase{SEG(R"("abcdef01-2345-4678-9abc-def01234567g")", "1"),
                   "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
                   "[0-9a-fA-F-], found `g` at 36"},
        RefuseCase{SEG(R"("abcdef012-345-4678-9abc-def012345678")", "1"),
                   "UUID parsing failed: invalid group length in group 0: expected 8, found 9"},
        RefuseCase{SEG(R"("abcdef01-2345-4678-9abc-def012345678-")", "1"),
                   "UUID parsing failed: invalid length: expected length 32 for simple format or 36 for hyphenated "
                   "format, found 37"},
        RefuseCase{SEG(R"("abcdef01+2345-4678-9abc-def012345678")", "1"),
                   "UUID parsing failed: invalid group count: expected 5, found 4"},
        RefuseCase{SEG(R"("[abcdef01-2345-4678-9abc-def012345678]")", "1"),
                   "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
                   "[0-9a-fA-F-], found `[` at 1"},
        RefuseCase{R"({"segments":[],"schema":[{"name":"a","type":"text"}],"opstamp":0})", "missing field `options`"}),
    [](const ::testing::TestParamInfo<RefuseCase>& info) { return "case" + std::to_string(info.index); });

#undef SEG
#undef SETTINGS

}  // namespace
}  // namespace quarrix
