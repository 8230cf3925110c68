// The sorted-string table: open (versions 2 and 3, with either value kind), stream every key, and look
// some up by key and by ordinal.
#include "quarrix/fuzz/fuzz_input.hpp"
#include "quarrix/sstable/sstable_dictionary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarrix::fuzz::FuzzInput in(data, size);
  const auto kind = in.byte() % 2 == 0 ? quarrix::sstable::ValueKind::None : quarrix::sstable::ValueKind::Range;
  auto table = quarrix::sstable::SSTableDictionary::open(in.slice_rest(), kind);
  if (!table) return 0;
  auto stream = (*table)->stream_range(quarrix::sstable::Bound::unbounded(), quarrix::sstable::Bound::unbounded());
  if (!stream) return 0;
  for (int i = 0; i < 100000; ++i) {
    auto more = stream->advance();
    if (!more || !*more) break;
    const std::vector<std::uint8_t> key(stream->key().begin(), stream->key().end());
    (void)(*table)->term_ord(key);
  }
  std::vector<std::uint8_t> out;
  for (std::uint64_t ord : {std::uint64_t{0}, std::uint64_t{1}, (*table)->num_terms() - 1, (*table)->num_terms()}) {
    (void)(*table)->ord_to_term(ord, out);
  }
  return 0;
}
