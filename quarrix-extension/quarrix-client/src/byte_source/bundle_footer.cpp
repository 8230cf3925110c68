/*
 * Turns the trailing block of a bundle into a table from file name to range. read_bundle_footer
 * fetches the block, cuts out the JSON text and parses it, and read_footer and read_entry convert
 * the parsed value into structs, stopping at the first error. The version and every range are then
 * checked against what the source can hold, and only after that is the table handed out together
 * with the source.
 */
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_footer.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/json/json_record.hpp"

namespace quarrix::client {
namespace {

using plat::json::FieldSpec;
using plat::json::Record;
using plat::json::Value;

struct FooterEntry {
  std::string name;
  BundleFileRange range;
};

struct Footer {
  std::uint32_t version = 0;
  std::uint64_t footer_size = 0;
  std::vector<FooterEntry> files;
};

// Evaluates expr once and, on error, returns from the enclosing function, which must therefore
// return a plat::Result. The do/while makes it a single statement.
#define BF_TRY_ASSIGN(target, expr)                         \
  do {                                                      \
    auto bf_result_ = (expr);                               \
    if (!bf_result_) return plat::fail(bf_result_.error()); \
    target = std::move(*bf_result_);                        \
  } while (false)

plat::Result<FooterEntry> read_entry(const Value& value) {
  // The order here fixes the indexes used on rec below: name is 0, offset 1, length 2. Reordering
  // one means changing the other.
  static constexpr FieldSpec kFields[] = {{"name", true}, {"offset", true}, {"length", true}};
  auto rec = Record::read(value, "struct BundleFileEntry", kFields);
  if (!rec) return plat::fail(rec.error());
  FooterEntry entry;
  BF_TRY_ASSIGN(entry.name, plat::json::as_string(*(*rec)[0]));
  BF_TRY_ASSIGN(entry.range.offset, plat::json::as_u64(*(*rec)[1]));
  BF_TRY_ASSIGN(entry.range.length, plat::json::as_u64(*(*rec)[2]));
  return entry;
}

plat::Result<Footer> read_footer(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"version", true}, {"footer_size", true}, {"files", true}};
  auto rec = Record::read(value, "struct BundleFooter", kFields);
  if (!rec) return plat::fail(rec.error());
  Footer footer;
  BF_TRY_ASSIGN(footer.version, plat::json::as_u32(*(*rec)[0]));
  BF_TRY_ASSIGN(footer.footer_size, plat::json::as_u64(*(*rec)[1]));
  const Value& files = *(*rec)[2];
  // Tested before items is used, so a value of another kind is reported instead of being walked as
  // a list.
  if (!files.is_array()) return plat::fail(plat::json::invalid_type(files, "a sequence"));
  footer.files.reserve(files.items.size());
  for (const Value& item : files.items) {
    FooterEntry entry;
    BF_TRY_ASSIGN(entry, read_entry(item));
    footer.files.push_back(std::move(entry));
  }
  return footer;
}

#undef BF_TRY_ASSIGN

IoError invalid_footer(const std::string& why) { return IoError::invalid_data("invalid footer: " + why); }

}  // namespace

IoResult<OpenedBundle> read_bundle_footer(SharedByteSource source) {
  const std::uint64_t n = source->len();
  // Must precede the read, because n - kBundleFooterSize is unsigned and would wrap around. With n
  // = 100000 the read covers 34464..100000; with n = 65536 it starts at 0.
  if (n < kBundleFooterSize) {
    return io_fail(IoError::invalid_data("bundle too small (" + std::to_string(n) + " bytes), need at least " +
                                         std::to_string(kBundleFooterSize) + " for footer"));
  }
  auto block = source->read_range(n - kBundleFooterSize, n);
  if (!block) return io_fail(block.error());
  if (block->size() != kBundleFooterSize) {
    return io_fail(invalid_footer("the source returned " + std::to_string(block->size()) + " bytes for the " +
                                  std::to_string(kBundleFooterSize) + "-byte footer block"));
  }
  // JSON text cannot contain a raw zero byte, so the first one ends the text. If there is none,
  // the whole block is the text. The view below points into block, which has to stay alive through
  // the parse.
  const auto zero = std::find(block->begin(), block->end(), std::uint8_t{0});
  const std::string_view text(reinterpret_cast<const char*>(block->data()),
                              static_cast<std::size_t>(zero - block->begin()));

  auto parsed = plat::json::parse(text);
  if (!parsed) return io_fail(invalid_footer(parsed.error().message()));
  auto footer = read_footer(*parsed);
  if (!footer) return io_fail(invalid_footer(footer.error().message()));
  // Reached only once all fields have been read, so a footer with another version and another
  // layout fails earlier as an invalid footer.
  if (footer->version != 1) {
    return io_fail(IoError::invalid_data("unsupported bundle version: " + std::to_string(footer->version)));
  }

  auto table = std::make_shared<BundleFileTable>();
  for (FooterEntry& entry : footer->files) {
    // With n = 70000, offset 69000 and length 1000 pass, while length 1001 fails. Testing the
    // offset first keeps n - r.offset from wrapping. One bad entry rejects the whole bundle.
    const BundleFileRange r = entry.range;
    // A range must lie inside the bundle: offset + length neither overflows nor passes its end.
    if (r.offset > n || r.length > n - r.offset) {
      return io_fail(invalid_footer("file \"" + entry.name + "\" at offset " + std::to_string(r.offset) +
                                    " with length " + std::to_string(r.length) + " lies outside the bundle of " +
                                    std::to_string(n) + " bytes"));
    }
    // Plain insert would keep the first of two equal names. The name is moved only here, after the
    // error text above can no longer need it.
    table->insert_or_assign(std::move(entry.name), r);
  }
  return OpenedBundle{std::move(source), std::move(table)};
}

}  // namespace quarrix::client
