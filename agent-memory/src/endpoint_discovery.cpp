/*
 * Locates the endpoint file under the data directory and returns its contents only after the path,
 * the opened file and the parsed values have each been checked. read_endpoint_file runs the
 * sequence: inspect the path, check both directories, open, inspect the descriptor, read with a
 * bound, then parse_endpoint and validate_endpoint. Failures found on the way are turned into the
 * fixed messages of error_objects.hpp, so the underlying parse or system error is not passed on.
 */
#include "agent-memory/src/endpoint_discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "agent-memory/src/error_objects.hpp"
#include "platform/fs/home.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/utf8.hpp"

namespace agent_memory {

namespace {

plat::Status failure(std::string_view message) { return plat::fail(std::string(message), plat::ErrorKind::Network); }

// Holds a file descriptor and closes it when it goes.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file and the directories above it must be the user's own and closed to writing by others, so
// that no other account can point us at a port of its choosing.
bool owned_and_private(const struct stat& st) {
  // Only write permission for group and others is tested: mode 0755 passes and 0775 does not.
  return st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool directory_is_private(const std::filesystem::path& dir) {
  struct stat st {};
  // An empty data directory means the current one, but stat fails on an empty path, so "." is
  // checked in its place.
  const std::filesystem::path checked = dir.empty() ? std::filesystem::path(".") : dir;
  if (::stat(checked.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && owned_and_private(st);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::filesystem::path data_dir() {
  if (const char* value = std::getenv("VESPERLINE_DATA_DIR"); value != nullptr && plat::is_valid_utf8(value)) {
    return std::filesystem::path(value);
  }
  if (auto home = plat::home_dir()) return *home / ".vesperline";
  return std::filesystem::path(".vesperline");
}

std::filesystem::path endpoint_file_path(const std::filesystem::path& data_dir) {
  return data_dir / "agent-memory" / "agent-memory-endpoint-v1.json";
}

plat::Result<AgentMemoryDiscovery> parse_endpoint(std::string_view bytes) {
  static constexpr std::array<plat::json::FieldSpec, 5> kFields{{
      {"protocol_version", true}, {"host", true}, {"port", true}, {"process_id", true}, {"token", true}}};
  auto value = plat::json::parse(bytes);
  if (!value) return plat::fail(value.error());
  if (!value->is_object()) return plat::fail(plat::json::invalid_type(*value, "struct AgentMemoryDiscovery"));
  auto rec = plat::json::Record::read(*value, "struct AgentMemoryDiscovery", kFields, plat::json::UnknownFields::Refuse);
  if (!rec) return plat::fail(rec.error());
  AgentMemoryDiscovery out;
  // The indices follow the order of kFields. All five are marked required there, which is what
  // permits the dereference without a null check.
  auto version = plat::json::as_u32(*(*rec)[0]);
  auto host = plat::json::as_string(*(*rec)[1]);
  auto port = plat::json::as_u16(*(*rec)[2]);
  auto pid = plat::json::as_u32(*(*rec)[3]);
  auto token = plat::json::as_string(*(*rec)[4]);
  if (!version) return plat::fail(version.error());
  if (!host) return plat::fail(host.error());
  if (!port) return plat::fail(port.error());
  if (!pid) return plat::fail(pid.error());
  if (!token) return plat::fail(token.error());
  out.protocol_version = *version;
  out.host = std::move(*host);
  out.port = *port;
  out.process_id = *pid;
  out.token = std::move(*token);
  return out;
}

plat::Status validate_endpoint(const AgentMemoryDiscovery& endpoint) {
  // Tested before the other values, so that a file of another protocol version is reported as such
  // and not as a bad endpoint or credential.
  if (endpoint.protocol_version != TRANSPORT_PROTOCOL_VERSION) return failure(kUnsupportedVersion);
  // Only the literal IPv4 loopback address is accepted. "localhost" is refused too, so no name
  // lookup is needed.
  if (endpoint.host != "127.0.0.1" || endpoint.port == 0 || endpoint.process_id == 0) {
    return failure(kInvalidEndpoint);
  }
  // The token must be exactly 64 hexadecimal digits, in either case.
  if (endpoint.token.size() != 64) return failure(kInvalidCredential);
  for (char c : endpoint.token) {
    if (!is_hex_digit(c)) return failure(kInvalidCredential);
  }
  return {};
}

plat::Result<AgentMemoryDiscovery> read_endpoint_file(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = endpoint_file_path(data_dir);

  struct stat link_st {};
  // lstat looks at the entry itself, so a symbolic link is seen as a link and refused below. A
  // missing file is reported as the app being unavailable.
  if (::lstat(path.c_str(), &link_st) != 0) return plat::fail(failure(kAppUnavailable).error());
  if (S_ISDIR(link_st.st_mode) || S_ISLNK(link_st.st_mode)) return plat::fail(failure(kInvalidEndpoint).error());

  // Both levels matter, since whoever can write to either directory could replace what lies in it,
  // whatever the mode of the file.
  if (!directory_is_private(data_dir) || !directory_is_private(path.parent_path())) {
    return plat::fail(failure(kAppUnavailable).error());
  }

  // O_NONBLOCK: a FIFO planted at the path must not hang the open; it is refused below.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    // ELOOP is what O_NOFOLLOW gives when the last part of the path is a link, for instance one
    // put there after the lstat above. It gets the same message as a link found earlier.
    return plat::fail(failure(errno == ELOOP ? kInvalidEndpoint : kAppUnavailable).error());
  }
  struct stat st {};
  // The checks are made on the descriptor, so they hold for the very file that is read, even if
  // the path names another one by now.
  if (::fstat(file.get(), &st) != 0) return plat::fail(failure(kAppUnavailable).error());
  // The test for zero or less comes before the cast, which would turn a negative size into a huge
  // unsigned one.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > MAX_ENDPOINT_FILE_BYTES) {
    return plat::fail(failure(kInvalidEndpoint).error());
  }
  if (!owned_and_private(st)) return plat::fail(failure(kAppUnavailable).error());

  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  // One byte more than the limit makes growth after fstat visible. A file of 4096 bytes ends with
  // a read of 0, while a longer one fills all 4097 and is refused below.
  bytes.resize(MAX_ENDPOINT_FILE_BYTES + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // A read may return less than asked for, so the loop goes on until end of file or a full
    // buffer, and an interrupted call is repeated.
    const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return plat::fail(failure(kAppUnavailable).error());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  if (bytes.size() > MAX_ENDPOINT_FILE_BYTES) return plat::fail(failure(kInvalidEndpoint).error());

  auto endpoint = parse_endpoint(bytes);
  // The parser's own message is dropped, because callers are promised one of the fixed texts.
  if (!endpoint) return plat::fail(failure(kInvalidEndpoint).error());
  if (auto st2 = validate_endpoint(*endpoint); !st2) return plat::fail(st2.error());
  return endpoint;
}

}  // namespace agent_memory
