#pragma once
// The folder directory's TerminableWriter: one file handle opened for writing; terminate forces the
// file's data to storage; releasing it closes the handle.

#include "quarrix/src/directory/terminable_writer.hpp"

namespace quarrix {

class DiskFileWriter final : public TerminableWriter {
 public:
  explicit DiskFileWriter(int fd) : fd_(fd) {}
  DiskFileWriter(const DiskFileWriter&) = delete;
  DiskFileWriter& operator=(const DiskFileWriter&) = delete;
  ~DiskFileWriter() override;

  IoResult<std::size_t> write(ByteSpan data) override;
  IoStatus flush() override { return {}; }
  IoStatus terminate() override;

 private:
  int fd_;
};

}  // namespace quarrix
