#pragma once
// Reads lines from a file descriptor with a bound on a line's length.

#include <cstddef>
#include <string>

namespace agent_memory {

class LineReader {
 public:
  enum class Status {
    Line,      // `line` holds the bytes up to and including the line feed (none at end of input)
    Overlong,  // a line longer than the bound was read and dropped whole, up to its line feed or end of input
    End,       // end of input, nothing read
    Failed,    // reading failed
  };

  LineReader(int fd, std::size_t max_line_bytes) : fd_(fd), max_line_bytes_(max_line_bytes) {}

  Status next(std::string& line);

 private:
  bool fill();

  int fd_;
  std::size_t max_line_bytes_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool discarding_ = false;
  bool eof_ = false;
  bool failed_ = false;
};

}  // namespace agent_memory
