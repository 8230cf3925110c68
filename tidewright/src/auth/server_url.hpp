#pragma once
// Which server URLs the account traffic may use: HTTPS, or plain HTTP to this machine only, since
// the password and TOTP codes travel in the requests.

#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tw {

// The host part of an "http://" or "https://" URL (without brackets, port or user info); empty when
// the URL has no such scheme.
std::string url_host(std::string_view url);

// True for "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// Refuses a plain "http://" URL whose host is not a loopback address.
plat::Status check_server_url(std::string_view url);

}  // namespace tw
