// The whole query path over a damaged index: the first byte picks one file of the sweep index, the
// rest replaces its content; every query kind, counts, stored documents, fast fields and a merge run
// over it. A hang shows as libFuzzer's timeout, an escaped exception as a crash.
#include <iterator>

#include "quarrix/corruption_sweep/sweep_corpus.hpp"
#include "quarrix/corruption_sweep/sweep_queries.hpp"

namespace {

const quarrix::sweep::IndexFiles& sweep_files() {
  static const quarrix::sweep::IndexFiles files = quarrix::sweep::build_sweep_index("/tmp/quarrix-fuzz-query-path");
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  quarrix::sweep::IndexFiles files = sweep_files();
  auto it = files.begin();
  std::advance(it, data[0] % files.size());
  it->second.assign(data + 1, data + size);
  auto index = quarrix::sweep::open_sweep_index(files);
  if (!index) return 0;
  quarrix::sweep::ExerciseTally tally;
  quarrix::sweep::exercise_index(*index, tally);
  return 0;
}
