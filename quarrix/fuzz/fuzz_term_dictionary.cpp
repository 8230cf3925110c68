// The term dictionary of one field: the transducer map and the term-info store behind it. Every key
// is streamed, looked up again and its term info read.
#include "quarrix/fuzz/fuzz_input.hpp"
#include "quarrix/src/termdict/term_dictionary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarrix::fuzz::FuzzInput in(data, size);
  const bool typed = in.byte() % 2 == 0;
  auto dict = typed ? quarrix::TermDictionary::open_typed(in.slice_rest()) : quarrix::TermDictionary::open(in.slice_rest());
  if (!dict) return 0;
  auto stream = dict->range(quarrix::KeyBound::unbounded(), quarrix::KeyBound::unbounded());
  for (int i = 0; i < 100000; ++i) {
    auto more = stream.advance();
    if (!more || !*more) break;
    const std::vector<std::uint8_t> key(stream.key().begin(), stream.key().end());
    (void)dict->get(key);
    (void)dict->term_info_from_ord(stream.term_ord());
  }
  (void)dict->term_info_from_ord(dict->num_terms());
  return 0;
}
