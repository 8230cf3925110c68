/*
 * Checks the in-memory directory through its public calls: when written bytes become visible, what
 * open slices keep showing after a replace or delete, how clones share files, and how locks exist
 * as files. Readers see only published content, so the tests flush or terminate a handle before
 * expecting its bytes.
 */
#include "quarrix/src/directory/ram_directory.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quarrix {
namespace {

std::string read_all(const Directory& dir, const std::string& path) {
  auto slice = dir.open_read(path);
  // A failed read comes back as its error text in angle brackets, so a comparison shows the reason
  // and a leading "<" marks failure.
  if (!slice) return "<" + slice.error().text() + ">";
  return std::string(slice->read_bytes()->as_string_view());
}

TEST(RamDirectory, WriteThenPublishOnTerminate) {
  RamDirectory dir;
  auto handle = dir.open_write("seg.idx");
  ASSERT_TRUE(handle);
  EXPECT_TRUE(*dir.exists("seg.idx"));
  // This slice is a snapshot of the empty file. It stays at length 0 even after the writer
  // publishes "hello".
  const FileSlice before = *dir.open_read("seg.idx");
  EXPECT_EQ(before.len(), 0u);
  ASSERT_TRUE(handle->write_all("hello"));
  ASSERT_TRUE(handle->terminate());
  EXPECT_EQ(read_all(dir, "seg.idx"), "hello");
  EXPECT_EQ(before.len(), 0u);

  auto again = dir.open_write("./seg.idx/..//seg.idx");  // refused, '..'
  EXPECT_FALSE(again);
  auto dup = dir.open_write("seg.idx");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), OpenWriteError::Kind::FileAlreadyExists);
  EXPECT_EQ(dup.error().text(), "File already exists: 'seg.idx'");
  // The refused opens must not have truncated or replaced the published content.
  EXPECT_EQ(read_all(dir, "seg.idx"), "hello");
  EXPECT_EQ(dir.debug_text(), "RamDirectory");
}

TEST(RamDirectory, ReleasedHandleKeepsLastPublish) {
  RamDirectory dir;
  {
    auto handle = dir.open_write("a");
    ASSERT_TRUE(handle->write_all("first"));
    ASSERT_TRUE(handle->flush());
    // Nothing publishes these bytes: the handle goes away without another flush or terminate, so
    // readers still get "first".
    ASSERT_TRUE(handle->write_all(" second"));
  }
  EXPECT_EQ(read_all(dir, "a"), "first");
}

TEST(RamDirectory, DeleteAndReplaceKeepOpenSlices) {
  RamDirectory dir;
  ASSERT_TRUE(dir.atomic_write("f", as_bytes_of("old")));
  const FileSlice old = *dir.open_read("f");
  ASSERT_TRUE(dir.atomic_write("f", as_bytes_of("new")));
  // A replace installs new content beside the old; an open slice keeps the bytes it was opened on,
  // here and after the delete below.
  EXPECT_EQ(old.read_bytes()->as_string_view(), "old");
  EXPECT_EQ(read_all(dir, "f"), "new");
  auto copy = dir.atomic_read("f");
  ASSERT_TRUE(copy);
  EXPECT_EQ(std::string(copy->begin(), copy->end()), "new");

  ASSERT_TRUE(dir.delete_file("f"));
  EXPECT_EQ(old.read_bytes()->as_string_view(), "old");
  auto missing = dir.delete_file("f");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DeleteFileError::Kind::FileDoesNotExist);
  auto read = dir.open_read("f");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Files does not exist: \"f\"");
  EXPECT_FALSE(*dir.exists("f"));
}

TEST(RamDirectory, ClonesShareFiles) {
  RamDirectory dir;
  auto clone = dir.box_clone();
  ASSERT_TRUE(clone->atomic_write("x", as_bytes_of("1")));
  EXPECT_EQ(read_all(dir, "x"), "1");
  // Read with backslashes as separators, this name would lead to the existing "x". It is refused
  // instead.
  EXPECT_EQ(read_all(dir, "a\\..\\x").substr(0, 1), "<");
}

TEST(RamDirectory, LockFileProtocol) {
  RamDirectory dir;
  {
    auto held = dir.acquire_lock(WRITER_LOCK());
    ASSERT_TRUE(held);
    EXPECT_TRUE(*dir.exists(WRITER_LOCK().path));
    auto second = dir.acquire_lock(WRITER_LOCK());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), LockAcquireError::Kind::LockBusy);
  }
  EXPECT_FALSE(*dir.exists(WRITER_LOCK().path));
  {
    auto held = dir.acquire_lock(WRITER_LOCK());
    ASSERT_TRUE(held);
    // With its file already gone, the lock's release at the end of the block finds nothing to
    // delete and must cope with that.
    ASSERT_TRUE(dir.delete_file(WRITER_LOCK().path));  // released later without complaint
  }
}

TEST(RamDirectory, BlockingLockWaitsForRelease) {
  RamDirectory dir;
  // Held through a pointer so that the other thread can release it before this scope ends.
  auto first = std::make_unique<HeldLock>(*dir.acquire_lock(META_LOCK()));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    first.reset();
  });
  // Unlike WRITER_LOCK, which fails at once when busy, this lock waits: the call returns once the
  // releaser drops the first one after about 250 ms.
  auto second = dir.acquire_lock(META_LOCK());
  releaser.join();
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace quarrix
