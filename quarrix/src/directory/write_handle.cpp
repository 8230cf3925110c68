/*
 * Collects small writes in buffer_ and passes them to the inner writer in order, while data of
 * 8,192 bytes or more goes straight through once the buffer is empty. Every path that empties the
 * buffer into the writer goes through flush_buffer. A null inner_ marks a handle that was
 * terminated, moved from or gave its writer away; the public operations then return an error.
 */
#include "quarrix/src/directory/write_handle.hpp"

namespace quarrix {

WriteHandle::WriteHandle(std::unique_ptr<TerminableWriter> inner) : inner_(std::move(inner)) {
  buffer_.reserve(kBufferSize);
}

WriteHandle& WriteHandle::operator=(WriteHandle&& other) noexcept {
  if (this != &other) {
    // The old writer must get its buffered bytes before it is replaced; any write error is
    // dropped, as in the destructor.
    release();
    buffer_ = std::move(other.buffer_);
    inner_ = std::move(other.inner_);
  }
  return *this;
}

WriteHandle::~WriteHandle() { release(); }

void WriteHandle::release() {
  if (inner_ && !buffer_.empty()) (void)flush_buffer();
  inner_.reset();
  buffer_.clear();
}

// Even on failure the bytes already accepted are erased, so a later attempt resumes after them: if
// 3,000 of 5,000 bytes went out, 2,000 remain.
IoStatus WriteHandle::flush_buffer() {
  std::size_t written = 0;
  IoStatus status;
  while (written < buffer_.size()) {
    auto n = inner_->write(ByteSpan(buffer_).subspan(written));
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      status = io_fail(n.error());
      break;
    }
    if (*n == 0) {
      // A writer that accepts nothing would otherwise keep this loop running forever.
      status = io_fail(IoError::write_zero());
      break;
    }
    written += *n;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
  return status;
}

IoResult<std::size_t> WriteHandle::write(ByteSpan data) {
  if (!inner_) return io_fail(IoError::other("write handle already terminated"));
  if (buffer_.size() + data.size() > kBufferSize) {
    if (auto st = flush_buffer(); !st) return io_fail(st.error());
  }
  // The buffer is empty here, so order is kept: any buffered byte plus 8,192 exceeds the limit and
  // was flushed above. The inner writer may accept only part of the data.
  if (data.size() >= kBufferSize) return inner_->write(data);
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  return data.size();
}

IoStatus WriteHandle::write_all(ByteSpan data) {
  if (!inner_) return io_fail(IoError::other("write handle already terminated"));
  if (buffer_.size() + data.size() > kBufferSize) {
    if (auto st = flush_buffer(); !st) return st;
  }
  if (data.size() >= kBufferSize) return inner_->write_all(data);
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  return {};
}

IoStatus WriteHandle::flush() {
  if (!inner_) return io_fail(IoError::other("write handle already terminated"));
  if (auto st = flush_buffer(); !st) return st;
  return inner_->flush();
}

IoStatus WriteHandle::terminate() {
  if (!inner_) return io_fail(IoError::other("write handle already terminated"));
  // The first failure skips the remaining steps and is returned, yet the writer is released
  // regardless, so terminate cannot be retried.
  IoStatus status = flush_buffer();
  if (status) status = inner_->flush();
  if (status) status = inner_->terminate();
  buffer_.clear();
  inner_.reset();
  return status;
}

IoResult<std::unique_ptr<TerminableWriter>> WriteHandle::into_inner() {
  if (!inner_) return io_fail(IoError::other("write handle already terminated"));
  if (auto st = flush_buffer(); !st) return io_fail(st.error());
  return std::move(inner_);
}

}  // namespace quarrix
