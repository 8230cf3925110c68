#pragma once
// A text that holds a secret (a key, a password, a token): its bytes are wiped when it goes, and every
// formatted form shows "***" instead of the value. Read the value only where it is used.

#include <string.h>

#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace plat {

// Overwrites `size` bytes in a way the compiler cannot drop.
inline void wipe_bytes(void* data, std::size_t size) {
  if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

// Wipes a string's bytes, then empties it.
inline void wipe_string(std::string& s) {
  wipe_bytes(s.data(), s.size());
  s.clear();
}

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  explicit SecretString(std::string_view value) : value_(value) {}
  explicit SecretString(const char* value) : value_(value) {}

  SecretString(const SecretString& other) : value_(other.value_) {}
  SecretString(SecretString&& other) noexcept : value_(other.value_) { other.wipe(); }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe();
      value_ = other.value_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      value_ = other.value_;
      other.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  // The secret itself.
  const std::string& expose() const { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }

  friend bool operator==(const SecretString& a, const SecretString& b) { return a.value_ == b.value_; }

  friend std::ostream& operator<<(std::ostream& out, const SecretString&) { return out << "***"; }

 private:
  // A moved-from string may keep its buffer, so copies are made and the source wiped instead.
  void wipe() { wipe_string(value_); }

  std::string value_;
};

}  // namespace plat

template <>
struct fmt::formatter<plat::SecretString> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const plat::SecretString&, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("***", ctx);
  }
};
