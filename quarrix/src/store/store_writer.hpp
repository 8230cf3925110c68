#pragma once
// Writes a segment's document store. Documents (their binary form) arrive in id order and fill a
// block; a block is closed once its bytes plus 8 bytes per document exceed the block size, then
// compressed and written inline or on the "docstore-compressor-thread".
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "quarrix/src/directory/write_handle.hpp"
#include "quarrix/src/index/index_settings.hpp"
#include "quarrix/src/store/block_compressor.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix {

class StoreWriter {
 public:
  // With `dedicated_thread` the compressor moves to a new thread (a thread that cannot be started is
  // an internal fault: std::system_error).
  StoreWriter(WriteHandle output, Compressor compressor, std::size_t block_size, bool dedicated_thread);
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;
  // Stops the compressor thread if close was never called; the file stays unfinished.
  ~StoreWriter();

  IoStatus store(std::span<const std::uint8_t> document);
  // Appends another store's blocks unchanged (merging; its compressor must equal this one's).
  IoStatus stack(const StoreReader& other);
  // Writes what is left and finishes the file. The writer is not usable afterwards.
  IoStatus close();

  std::uint8_t compressor() const { return compressor_; }
  // The current block's allocated capacity plus 4 bytes per allocated document offset.
  std::size_t mem_usage() const { return block_.capacity() + 4 * offsets_.capacity(); }

 private:
  struct CompressMessage {
    std::vector<std::uint8_t> block;
    std::uint32_t num_docs;
  };
  using Message = std::variant<CompressMessage, StoreReader>;
  // The bounded queue to the compressor thread (three messages).
  struct Channel {
    std::mutex lock;
    std::condition_variable to_thread;    // a message arrived, or the sender closed
    std::condition_variable to_writer;    // room in the queue, or the thread ended
    std::deque<Message> queue;
    bool sender_closed = false;
    // Set when the writer goes away without close: the thread stops without finishing the file.
    bool abandoned = false;
    bool receiver_gone = false;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<Channel> channel;
    std::optional<IoStatus> outcome;
    std::exception_ptr panic;
    bool joined = false;
  };

  IoStatus flush_block();
  // Records a failure of an operation, and refuses operations after one.
  IoStatus latch(IoStatus status);
  IoStatus refuse_after_failure() const;
  IoStatus send(Message message);
  // Joins the thread and turns its outcome into the error for a failed send or close.
  IoStatus collect(bool closing);
  static void run(DocStoreBlockCompressor compressor, std::shared_ptr<Channel> channel, Worker* worker);

  std::vector<std::uint8_t> block_;
  std::vector<std::uint32_t> offsets_;
  std::uint32_t num_docs_in_block_ = 0;
  std::size_t block_size_;
  std::uint8_t compressor_;
  std::optional<DocStoreBlockCompressor> inline_;
  std::unique_ptr<Worker> worker_;
  bool closed_ = false;
  // The first failure: a writer that failed once never finishes the file.
  std::optional<IoError> failed_;
};

}  // namespace quarrix
