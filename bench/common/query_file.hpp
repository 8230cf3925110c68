#pragma once
// The reference query file: one query a line, "category<TAB>term term …".
#include <string>
#include <vector>

namespace quarrix::bench {

struct QueryLine {
  std::string cat;
  std::vector<std::string> terms;
};

// Every query of the file in order; blank lines and lines starting with '#' are passed over. Throws
// std::runtime_error when the file cannot be opened.
std::vector<QueryLine> load_query_file(const std::string& path);

}  // namespace quarrix::bench
