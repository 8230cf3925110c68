/*
 * Splits a byte stream into lines through one buffer, which carries the bytes after a line feed
 * over to the next call. next() looks for a line feed first and calls fill() only when the buffer
 * holds none, so lines already buffered come out before an end or a failure is reported.
 */
#include "agent-memory/src/line_reader.hpp"

#include <unistd.h>

#include <cerrno>

namespace agent_memory {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
}

bool LineReader::fill() {
  const std::size_t old = pending_.size();
  pending_.resize(old + kChunk);
  for (;;) {
    const ssize_t n = ::read(fd_, pending_.data() + old, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_ = true;
    } else if (n == 0) {
      eof_ = true;
    }
    pending_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    return n > 0;
  }
}

LineReader::Status LineReader::next(std::string& line) {
  for (;;) {
    const std::size_t lf = pending_.find('\n', scanned_);
    if (lf != std::string::npos) {
      // The bound leaves out the line feed: with a bound of 10, ten bytes and a line feed pass,
      // since lf is 10.
      const bool too_long = discarding_ || lf > max_line_bytes_;
      if (!too_long) line.assign(pending_, 0, lf + 1);
      pending_.erase(0, lf + 1);
      scanned_ = 0;
      discarding_ = false;
      if (too_long) return Status::Overlong;
      return Status::Line;
    }
    // The search resumes here after the next fill, so old bytes are not scanned twice.
    scanned_ = pending_.size();
    if (pending_.size() > max_line_bytes_) {
      discarding_ = true;
      pending_.clear();
      scanned_ = 0;
    }
    if (failed_) return Status::Failed;
    if (eof_) {
      if (discarding_) {
        // What is left is the tail of the over-long line: dropped with the rest of it.
        discarding_ = false;
        pending_.clear();
        scanned_ = 0;
        return Status::Overlong;
      }
      if (pending_.empty()) return Status::End;
      line.swap(pending_);
      pending_.clear();
      scanned_ = 0;
      return Status::Line;
    }
    fill();
  }
}

}  // namespace agent_memory
