/*
 * Pins the footer at the end of a file: after the body come a JSON record of version and checksum,
 * the record's length and the number 1337, both as 32-bit little-endian values. FooterWriter runs
 * over a RAM directory or a small fake sink, and its output goes back through read_footer or
 * open_read_with_footer. Broken and unusual footers are put together by hand with footed and le32.
 */
#include "quarrix/src/directory/footer.hpp"

#include <gtest/gtest.h>

#include "quarrix/src/directory/ram_directory.hpp"

namespace quarrix {
namespace {

// The expected record for the current VERSION and a checksum of 0. GoldenBytes compares it
// exactly, so a change of VERSION means changing this text and the one for "abc" as well.
const std::string kEmptyRecord =
    "{\"version\":{\"major\":0,\"minor\":26,\"patch\":0,\"index_format_version\":7},\"crc\":0}";

std::string le32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

std::string footed(const std::string& body, const std::string& record) {
  return body + record + le32(static_cast<std::uint32_t>(record.size())) + le32(1337);
}

// Writes `body` through a FooterWriter in a RAM directory and returns the file's bytes.
std::string write_with_footer(const std::string& body) {
  RamDirectory dir;
  // The RAM writer is taken out of its handle so that FooterWriter can wrap it; terminate on the
  // new handle then adds the footer.
  auto inner = dir.open_write("f")->into_inner();
  WriteHandle handle(std::make_unique<FooterWriter>(std::move(*inner)));
  EXPECT_TRUE(handle.write_all(body));
  EXPECT_TRUE(handle.terminate());
  // Copied into a string within the same expression, because the view points into temporaries that
  // end with it.
  return std::string(dir.open_read("f")->read_bytes()->as_string_view());
}

IoResult<std::pair<Footer, FileSlice>> read(const std::string& bytes) {
  return read_footer(FileSlice(OwnedBytes::from_string(bytes)));
}

TEST(Footer, GoldenBytes) {
  const std::string empty = write_with_footer("");
  EXPECT_EQ(kEmptyRecord.size(), 77u);
  // 0x4d is the record's length 77, and 0x0539 is 1337. The length 8 is passed because the bytes
  // contain zeros, at which a plain literal would be cut.
  EXPECT_EQ(empty, kEmptyRecord + std::string("\x4d\x00\x00\x00\x39\x05\x00\x00", 8));
  auto footer = read(empty);
  ASSERT_TRUE(footer);
  EXPECT_EQ(footer->second.len(), 0u);
  EXPECT_EQ(footer->first, (Footer{VERSION, 0}));

  const std::string abc = write_with_footer("abc");
  // These are 3 body bytes, 85 of record and 8 after it: a nine-digit checksum in place of "0"
  // makes the record 8 longer than 77.
  ASSERT_EQ(abc.size(), 96u);
  EXPECT_EQ(abc.substr(3, 85),
            "{\"version\":{\"major\":0,\"minor\":26,\"patch\":0,\"index_format_version\":7},\"crc\":891568578}");
  EXPECT_EQ(abc.substr(88), std::string("\x55\x00\x00\x00\x39\x05\x00\x00", 8));
  auto body = read(abc);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->second.read_bytes()->as_string_view(), "abc");
  EXPECT_EQ(body->first.crc, 891568578u);
}

TEST(Footer, ChecksInOrder) {
  struct Case {
    std::string bytes;
    IoErrorKind kind;
    std::string text;
  };
  // Some cases are wrong in two ways, which fixes the order of the checks. With 70000 and 1336 the
  // magic number is reported, not the length; 50001 is reported as over the limit although the
  // 12-byte file is also too short for it. With 40 the file would need 40 + 8 = 48 bytes but has
  // 20. 4294967296 is one more than a 32-bit checksum can hold.
  const Case cases[] = {
      {"abc", IoErrorKind::UnexpectedEof, "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {"abcdef", IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"body" + le32(70000) + le32(1336), IoErrorKind::InvalidData,
       "Footer magic byte mismatch. File corrupted or index was created using old an quarrix version which is not "
       "supported anymore. Please use quarrix 0.15 or above to recreate the index."},
      {"body" + le32(50001) + le32(1337), IoErrorKind::InvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index was created with "
       "a different & old version of quarrix."},
      {std::string(12, 'x') + le32(40) + le32(1337), IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=48)."},
      {footed("", "{\"version\":{\"major\":0,\"minor\":26,\"patch\":0,\"index_format_version\":7}"),
       IoErrorKind::UnexpectedEof, ""},
      {footed("", "{\"version\":[0,26,0,7]}"), IoErrorKind::InvalidData, "missing field `crc`"},
      {footed("", "{\"version\":[0,26,0,7],\"crc\":-1}"), IoErrorKind::InvalidData, "invalid value"},
      {footed("", "{\"version\":[0,26,0,7],\"crc\":1,\"crc\":2}"), IoErrorKind::InvalidData, "duplicate field `crc`"},
      {footed("", "[[0,26,0],5]"), IoErrorKind::InvalidData, "invalid length 3, expected struct Version with 4 elements"},
      {footed("", "{\"version\":[0,26,0,7],\"crc\":4294967296}"), IoErrorKind::InvalidData, "invalid value"},
  };
  for (const auto& c : cases) {
    auto r = read(c.bytes);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().text();
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
  }
  // L = 50000 passes the length check (and fails later, on the file's size).
  auto at_limit = read("body" + le32(50000) + le32(1337));
  ASSERT_FALSE(at_limit);
  EXPECT_NE(at_limit.error().text().find("smaller than it's footer bytes (len=50008)"), std::string::npos);
}

TEST(Footer, RecordFormsAccepted) {
  // The record may be an object with its fields in any order and unknown ones ignored, or an array
  // of version and then checksum. The version has the same two forms, and whitespace around the
  // record is allowed.
  for (const std::string& record : std::vector<std::string>{"{\"crc\":5,\"version\":{\"index_format_version\":4,\"patch\":0,\"minor\":0,"
                                   "\"major\":9},\"extra\":[1,{}]}",
                                   "[{\"major\":9,\"minor\":0,\"patch\":0,\"index_format_version\":4},5]",
                                   " [[9,0,0,4],5]\n"}) {
    auto r = read(footed("xy", record));
    ASSERT_TRUE(r) << record << ": " << r.error().text();
    EXPECT_EQ(r->first, (Footer{{9, 0, 0, 4}, 5}));
    EXPECT_EQ(r->second.read_bytes()->as_string_view(), "xy");
    // Version 9.0.0 passes with format 4: a release number ahead of the library's does not matter.
    EXPECT_TRUE(check_compatibility(r->first));
  }
}

TEST(Footer, CompatibilityAndOpenRead) {
  // Formats on either side of accepted ones: 4 passes in the test above, and 7 is the library's
  // own.
  for (std::uint32_t format : {3u, 8u}) {
    auto r = check_compatibility(Footer{{0, 19, 0, format}, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().index_version().index_format_version, format);
  }
  RamDirectory dir;
  // The RAM directory's atomic_write adds no footer, so the file ends with the hand-made one.
  ASSERT_TRUE(dir.atomic_write("old", as_bytes_of(footed("b", "[[0,19,0,3],0]"))));
  auto old = open_read_with_footer(dir, "old");
  ASSERT_FALSE(old);
  EXPECT_EQ(QuarrixError(old.error()).text(),
            "Failed to open file for read: 'IncompatibleIndex(Library version: 7, index version: 3. Change quarrix "
            "to a version compatible with index format 3 (e.g. 0.19.x) and rebuild your project.)'");
  ASSERT_TRUE(dir.atomic_write("short", as_bytes_of("abc")));
  auto short_file = open_read_with_footer(dir, "short");
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().kind(), OpenReadError::Kind::IoError);
  EXPECT_EQ(short_file.error().path(), "short");

  // The checksum is not verified on open: a changed body byte still opens.
  std::string file = write_with_footer("hello");
  file[0] = 'J';
  ASSERT_TRUE(dir.atomic_write("changed", as_bytes_of(file)));
  EXPECT_EQ(open_read_with_footer(dir, "changed")->read_bytes()->as_string_view(), "Jello");
}

// Takes at most 3 bytes per write, and fails every other call with an interruption.
class TrickleWriter final : public TerminableWriter {
 public:
  explicit TrickleWriter(std::string* sink) : sink_(sink) {}
  IoResult<std::size_t> write(ByteSpan data) override {
    // Calls 2, 4, 6 and so on take nothing, so the caller has to offer the same bytes again.
    if (++calls_ % 2 == 0) return io_fail(IoError(IoErrorKind::Interrupted, "interrupted"));
    const std::size_t n = std::min<std::size_t>(3, data.size());
    sink_->append(reinterpret_cast<const char*>(data.data()), n);
    return n;
  }
  IoStatus flush() override { return {}; }
  IoStatus terminate() override { return {}; }

 private:
  std::string* sink_;
  int calls_ = 0;
};

TEST(FooterWriter, ChecksumCoversAcceptedBytesOnly) {
  std::string sink;
  FooterWriter writer(std::make_unique<TrickleWriter>(&sink));
  // Call 1 takes "abc" of the six bytes. The rest is offered again below, where call 2 is
  // interrupted and call 3 takes it. A checksum over offered instead of accepted bytes would count
  // "def" twice.
  auto n = writer.write(as_bytes_of("abcdef"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  ASSERT_TRUE(writer.write_all(as_bytes_of("def")));
  ASSERT_TRUE(writer.terminate());
  auto r = read(sink);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second.read_bytes()->as_string_view(), "abcdef");
  EXPECT_EQ(r->first.crc, 0x4B8E39EFu);  // CRC-32 of "abcdef"
}

TEST(FooterWriter, WriteZeroIsReported) {
  class Full final : public TerminableWriter {
   public:
    IoResult<std::size_t> write(ByteSpan) override { return std::size_t{0}; }
    IoStatus flush() override { return {}; }
    IoStatus terminate() override { return {}; }
  };
  FooterWriter writer(std::make_unique<Full>());
  // A sink that takes nothing must end write_all with an error, or its loop would never finish.
  auto st = writer.write_all(as_bytes_of("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), IoErrorKind::WriteZero);
  EXPECT_EQ(st.error().text(), "failed to write whole buffer");
}

}  // namespace
}  // namespace quarrix
