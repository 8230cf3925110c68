/*
 * Parses the query file into a category and its list of terms per line, in file order.
 */
#include "bench/common/query_file.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quarrix::bench {

std::vector<QueryLine> load_query_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<QueryLine> queries;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab = line.find('\t');
    QueryLine q{line.substr(0, tab), {}};
    std::istringstream words(line.substr(tab + 1));
    // Extraction splits on any run of whitespace, so doubled spaces give no empty terms: "a<TAB>x
    // y" yields category "a" and the terms "x" and "y".
    for (std::string w; words >> w;) q.terms.push_back(w);
    queries.push_back(std::move(q));
  }
  return queries;
}

}  // namespace quarrix::bench
