// A columnar file (fast fields): the column names, every column opened by its type, and every value of
// every row read, dictionary terms included.
#include "quarrix/columnar/reader/columnar_reader.hpp"
#include "quarrix/columnar/reader/typed_column.hpp"
#include "quarrix/fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarrix::fuzz::FuzzInput in(data, size);
  auto reader = quarrix::columnar::ColumnarReader::open(in.slice_rest());
  if (!reader) return 0;
  auto columns = (*reader)->enumerate_columns();
  if (!columns) return 0;
  const std::uint32_t rows = std::min<std::uint32_t>((*reader)->num_docs(), 5000);
  for (const auto& [name, handle] : *columns) {
    auto column = quarrix::columnar::TypedColumn::open(handle);
    if (!column) continue;
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          for (std::uint32_t doc = 0; doc < rows; ++doc) {
            if constexpr (std::is_same_v<C, quarrix::columnar::DictionaryColumn>) {
              std::vector<std::uint8_t> term;
              for (std::uint64_t ord : c.ordinal_column().values_for_doc(doc)) (void)c.bytes_for_ord(ord, term);
            } else {
              (void)c.values_for_doc(doc);
            }
          }
        },
        column->variant());
  }
  return 0;
}
