/*
 * Reads a size-limited regular file through read_regular_file, then checks the bytes as UTF-8,
 * putting the path in front of any failure.
 */
#include "platform/fs/bounded_read.hpp"

#include "platform/fs/files.hpp"
#include "platform/fs/home.hpp"
#include "platform/text/utf8.hpp"

namespace plat {

Result<std::string> read_bounded_text_file(const std::filesystem::path& path, std::size_t max_bytes,
                                           const std::function<Status(const struct stat&)>& check) {
  // Keeps the cause's kind but folds its message into the text, so the result has no separate
  // cause().
  const auto failed = [&](const Error& cause) {
    return fail(Error("Failed to read " + path_text(path) + ": " + cause.message(), cause.kind()));
  };
  auto text = read_regular_file(path, max_bytes, check);
  if (!text) return failed(text.error());
  if (!is_valid_utf8(*text)) return failed(Error("stream did not contain valid UTF-8", ErrorKind::InvalidInput));
  return text;
}

}  // namespace plat
