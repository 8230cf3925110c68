/*
 * Converts the C options into client settings while keeping credentials out of leftover memory.
 * Plain copies of the key id, secret and token are overwritten once they are held as secret
 * strings, and an options object wipes its own before taking new ones.
 */
#include "quarrix-extension/quarrix-client/src/ffi/s3_options.hpp"

#include <openssl/crypto.h>

#include <string>

#include "platform/text/utf8.hpp"

namespace quarrix::client {

namespace {

// Copies are made and sources wiped rather than moved, since a moved-from string may keep its buffer.
void cleanse(std::string& text) noexcept {
  // clear() alone would leave the bytes in the buffer, and a plain memset could be optimised away.
  // The wipe needs size(), so it comes before the clear.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

std::optional<std::string> optional_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return plat::utf8_lossy(text);
}

}  // namespace

S3Options& S3Options::operator=(const S3Options& other) {
  // Without this test, self-assignment would wipe the credentials before copying them.
  if (this != &other) {
    wipe();
    settings_ = other.settings_;
  }
  return *this;
}

S3Options& S3Options::operator=(S3Options&& other) noexcept {
  if (this != &other) {
    wipe();
    settings_ = other.settings_;
    other.wipe();
  }
  return *this;
}

void S3Options::wipe() noexcept {
  // The secret texts wipe their own bytes when replaced.
  settings_.key_id = plat::SecretString();
  settings_.secret = plat::SecretString();
  // Replaces the token inside the optional, which therefore stays engaged with an empty secret.
  if (settings_.session_token) *settings_.session_token = plat::SecretString();
}

std::optional<S3Options> s3_options_from_c(const QuarrixS3Options* options) {
  // Key id and secret are needed together; with either one null, the other fields are ignored too.
  if (options == nullptr || options->key_id == nullptr || options->secret == nullptr) return std::nullopt;
  S3ClientOptions settings;
  std::string key_id = plat::utf8_lossy(options->key_id);
  std::string secret = plat::utf8_lossy(options->secret);
  std::optional<std::string> token = optional_text(options->session_token);
  settings.key_id = plat::SecretString(key_id);
  settings.secret = plat::SecretString(secret);
  if (token) settings.session_token = plat::SecretString(*token);
  cleanse(key_id);
  cleanse(secret);
  if (token) cleanse(*token);
  // Only the region has a default; a null endpoint or URL style stays absent.
  settings.region = options->region == nullptr ? std::string("us-east-1") : plat::utf8_lossy(options->region);
  settings.endpoint = optional_text(options->endpoint);
  settings.url_style = optional_text(options->url_style);
  // Values other than 0 and 1 leave the default of S3ClientOptions in place.
  if (options->use_ssl == 0 || options->use_ssl == 1) settings.use_ssl = options->use_ssl == 1;
  return S3Options(settings);
}

}  // namespace quarrix::client
