/*
 * Pins the exact wording of the error values, both the user text and the diagnostic form, along
 * with the chain of causes and the byte count format used in aggregation messages. Most checks
 * build a value through a factory, sometimes wrap it in QuarrixError, and compare whole strings,
 * so any change of punctuation or quoting shows up here. Cases built from an errno rely on Linux
 * numbers and the English system messages.
 */
#include "quarrix/src/error/quarrix_error.hpp"

#include <gtest/gtest.h>

#include "quarrix/src/error/byte_count_text.hpp"

namespace quarrix {
namespace {

// Covers kinds that carry a plain message, no data, a lock error, an I/O error or a corruption.
// Messages go in unescaped between single quotes, while a lock note is escaped as a quoted text.
TEST(QuarrixErrorText, TextVariants) {
  struct Case {
    QuarrixError error;
    std::string text;
  };
  const Case cases[] = {
      {QuarrixError::index_already_exists(), "Index already exists"},
      {QuarrixError::poisoned(), "A thread holding the locked panicked and poisoned the lock"},
      {QuarrixError::field_not_found(""), "The field does not exist: ''"},
      {QuarrixError::invalid_argument("x \"y\""), "An invalid argument was passed: 'x \"y\"'"},
      {QuarrixError::error_in_thread("boom"), "An error occurred in a thread: 'boom'"},
      {QuarrixError::index_builder_missing_argument("schema"),
       "Missing required index builder argument when open/create index: 'schema'"},
      {QuarrixError::schema_error("bad"), "Schema error: 'bad'"},
      {QuarrixError::system_error("gone"), "System error.'gone'"},
      {QuarrixError::internal_error("oops"), "Internal error: 'oops'"},
      {QuarrixError::lock_failure(LockAcquireError::lock_busy(), std::nullopt),
       "Failed to acquire Lockfile: LockBusy. None"},
      {QuarrixError::lock_failure(LockAcquireError::lock_busy(), "held \"elsewhere\""),
       "Failed to acquire Lockfile: LockBusy. Some(\"held \\\"elsewhere\\\"\")"},
      {QuarrixError(IoError::unexpected_eof()), "An IO error occurred: 'failed to fill whole buffer'"},
      {QuarrixError(IoError::from_errno(2)), "An IO error occurred: 'No such file or directory (os error 2)'"},
      {QuarrixError::data_corruption("bad block"), "Data corrupted: 'Data corruption: bad block.'"},
      {QuarrixError(DataCorruption(std::filesystem::path("a/b.idx"), "bad block")),
       "Data corrupted: 'Data corruption (in file `\"a/b.idx\"`): bad block.'"},
  };
  // EXPECT_EQ rather than ASSERT_EQ lets the loop go on, so one run reports each wording that
  // differs.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// The same payload reads differently by route: wrapped, it appears in diagnostic form behind a
// prefix; asked directly, it gives its own sentence.
TEST(QuarrixErrorText, OpenErrorsUseTheDiagnosticFormOfThePayload) {
  const QuarrixError read = OpenReadError::file_does_not_exist("dir\\file.idx");
  // The path holds one backslash. Quoting doubles it in the output, and the C++ literal doubles
  // each of those again, hence four here.
  EXPECT_EQ(read.text(), "Failed to open file for read: 'FileDoesNotExist(\"dir\\\\file.idx\")'");
  EXPECT_EQ(read.open_read_error()->text(), "Files does not exist: \"dir\\\\file.idx\"");
  // ASSERT_NE ends the test on null, before the next line would dereference it.
  ASSERT_NE(read.cause(), nullptr);
  EXPECT_EQ(read.cause()->text(), read.open_read_error()->text());

  const OpenReadError read_io = OpenReadError::io_error(share(IoError::unexpected_eof()), "seg.pos");
  // No os_code field appears, because unexpected_eof() carries no system code; the errno 13 case
  // below shows one between kind and message.
  EXPECT_EQ(read_io.text(),
            "IoError: 'Io { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }' happened while "
            "opening the following file for Read: seg.pos.");
  EXPECT_EQ(read_io.diagnostic(),
            "IoError { io_error: Io { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }, "
            "filepath: \"seg.pos\" }");

  const OpenDirectoryError missing = OpenDirectoryError::does_not_exist("/no/such");
  EXPECT_EQ(missing.text(), "Directory does not exist: '/no/such'.");
  EXPECT_EQ(QuarrixError(missing).text(), "Failed to open the directory: 'DoesNotExist(\"/no/such\")'");
  EXPECT_EQ(OpenDirectoryError::not_a_directory("/etc/passwd").text(),
            "Path exists but is not a directory: '/etc/passwd'.");
  EXPECT_EQ(OpenDirectoryError::io_error(share(IoError::from_errno(13)), "/x").text(),
            "IoError 'Io { kind: PermissionDenied, os_code: 13, message: \"Permission denied\" }' while create "
            "directory in: '\"/x\"'.");
  // Errno 28 has no kind of its own and maps to Other. This text embeds the inner error's text(),
  // with its code, so the kind does not show.
  EXPECT_EQ(OpenDirectoryError::failed_to_create_temp_dir(share(IoError::from_errno(28))).text(),
            "Failed to create a temporary directory: 'No space left on device (os error 28)'.");

  EXPECT_EQ(QuarrixError(OpenWriteError::file_already_exists("meta.json")).text(),
            "Failed to open file for write: 'FileAlreadyExists(\"meta.json\")'");
  EXPECT_EQ(OpenWriteError::file_already_exists("meta.json").text(), "File already exists: 'meta.json'");
  EXPECT_EQ(OpenWriteError::io_error(share(IoError::write_zero()), "a").text(),
            "IoError 'Io { kind: WriteZero, message: \"failed to write whole buffer\" }' while opening file for "
            "write: 'a'.");
}

TEST(QuarrixErrorText, IndexIncompatibility) {
  // The fourth number of each version is the index format, so 7 and 3 appear as the versions. The
  // first two numbers of the index's version, 0 and 19, make the hint 0.19.x.
  const auto mismatch = IndexIncompatibility::format_version_mismatch({0, 26, 0, 7}, {0, 19, 2, 3});
  const std::string expected =
      "Library version: 7, index version: 3. Change quarrix to a version compatible with index format 3 "
      "(e.g. 0.19.x) and rebuild your project.";
  // The wrapped text equals the incompatibility's own sentence with nothing added, whereas
  // OpenReadError puts a prefix before it.
  EXPECT_EQ(QuarrixError(mismatch).text(), expected);
  EXPECT_EQ(OpenReadError::incompatible_index(mismatch).text(), "Index version unsupported: " + expected);

  EXPECT_EQ(IndexIncompatibility::doc_store_compression_mismatch("lz4", "zstd").diagnostic(),
            "Library was compiled with \"lz4\" compression, index was compressed with \"zstd\". Change the feature "
            "flag to \"zstd\" and rebuild the library");
}

// The wrapper adds only "Deserialize error: " before the payload's text. Value types are shown by
// bare name, without quotes, in both forms.
TEST(QuarrixErrorText, DeserializeErrors) {
  EXPECT_EQ(QuarrixError(DeserializeError::unsupported_version(3, 1)).text(),
            "Deserialize error: Version 3, Max version supported: 1");
  EXPECT_EQ(DeserializeError::type_mismatch(DocumentValueType::U64, DocumentValueType::JSONObject).text(),
            "Type Mismatch: Expected U64 but found JSONObject");
  EXPECT_EQ(DeserializeError::type_mismatch(DocumentValueType::U64, DocumentValueType::String).diagnostic(),
            "TypeMismatch { expected: U64, actual: String }");
  EXPECT_EQ(DeserializeError::unsupported_type(DocumentValueType::PreTokStr).text(),
            "Unsupported Type: PreTokStr cannot be deserialized from the given visitor");
  EXPECT_EQ(DeserializeError::corrupted_value(share(IoError::unexpected_eof())).text(),
            "The value could not be read: failed to fill whole buffer");
  EXPECT_EQ(DeserializeError::custom("plain").text(), "plain");
}

TEST(QuarrixErrorText, AggregationErrors) {
  const auto buckets = AggregationError::bucket_limit_exceeded(65000, 65001);
  EXPECT_EQ(buckets.text(), "Aborting aggregation because bucket limit was exceeded. Limit: 65000, Current: 65001");
  // An aggregation error passes through the wrapper unchanged, with no prefix. As a bucket limit
  // error wraps nothing, cause() is null too.
  EXPECT_EQ(QuarrixError(buckets).text(), buckets.text());
  EXPECT_EQ(QuarrixError(buckets).cause(), nullptr);

  // Sizes are shown in decimal units with two decimals, so the one byte above 600'000'000 vanishes
  // in the rounding.
  EXPECT_EQ(AggregationError::memory_exceeded(500'000'000, 600'000'001).text(),
            "Aborting aggregation because memory limit was exceeded. Limit: 500.00 MB, Current: 600.00 MB");
  EXPECT_EQ(AggregationError::internal_error("x").text(), "InternalError: \"x\"");

  const auto date = AggregationError::date_histogram_parse_error(
      DateHistogramParseError(DateHistogramParseError::Kind::UnitMissing, "30"));
  EXPECT_EQ(date.text(), "Date histogram parse error: UnitMissing(\"30\")");
  // cause() goes past the aggregation error to the date parse error inside it. That is why the
  // text below is the inner sentence and not the one with the "Date histogram parse error" prefix.
  const QuarrixError wrapped(date);
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "Unit not found in passed String \"30\"");
}

// Shows the three shapes of the diagnostic form: bare name, name around a quoted message, and name
// around a nested value.
TEST(QuarrixErrorDiagnostic, Forms) {
  EXPECT_EQ(QuarrixError::poisoned().diagnostic(), "Poisoned");
  EXPECT_EQ(QuarrixError::field_not_found("title").diagnostic(), "FieldNotFound(\"title\")");
  EXPECT_EQ(QuarrixError::lock_failure(LockAcquireError::lock_busy(), "m").diagnostic(),
            "LockFailure(LockBusy, Some(\"m\"))");
  EXPECT_EQ(QuarrixError(OpenReadError::file_does_not_exist("a")).diagnostic(),
            "OpenReadError(FileDoesNotExist(\"a\"))");
  // In multi-line form each nesting level indents by four more spaces, and each payload ends with
  // a comma, the last one included.
  EXPECT_EQ(QuarrixError(OpenReadError::file_does_not_exist("a")).diagnostic(true),
            "OpenReadError(\n    FileDoesNotExist(\n        \"a\",\n    ),\n)");
  EXPECT_EQ(QuarrixError::schema_error("a\tb\n\x01\"\\").diagnostic(), "SchemaError(\"a\\tb\\n\\u{1}\\\"\\\\\")");
  // The length 7 is given explicitly because construction from the bare literal would stop at the
  // NUL and keep just "nul".
  EXPECT_EQ(quoted_text(std::string("nul\0end", 7)), "\"nul\\0end\"");
  // The two bytes of the accented letter are well-formed UTF-8 and stay; the lone FF byte becomes
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(quoted_text("caf\xC3\xA9 \xFF"), "\"caf\xC3\xA9 \xEF\xBF\xBD\"");
  // Pins the number of a kind, which the name table uses as its index.
  EXPECT_EQ(static_cast<int>(QuarrixError::internal_error("x").kind()), 16);
}

// Units change at powers of 1000, and plain bytes have no decimals. The value 999'999 stays in KB
// although it rounds to 1000.00, so the unit follows the exact count and not the rounded one.
TEST(ByteCountText, UnitBoundaries) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},           {999, "999 B"},         {1000, "1.00 KB"},           {999'999, "1000.00 KB"},
      {1'000'000, "1.00 MB"}, {1'500'000'000, "1.50 GB"}, {2'000'000'000'000, "2.00 TB"}, {1'000'000'000'000'000, "1.00 PB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_count(bytes), text) << bytes;
}

}  // namespace
}  // namespace quarrix
