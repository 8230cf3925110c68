#pragma once
// The account password that the user never sees.

#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tw {

inline constexpr std::string_view PASSWORD_LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view PASSWORD_DIGITS = "0123456789";
inline constexpr std::string_view PASSWORD_SPECIALS = "!@#$%^&*()_+-=";
inline constexpr std::size_t PASSWORD_LENGTH = 36;

// The 76 characters a password is drawn from: letters, digits, specials.
std::string_view password_alphabet();

// 36 characters from the system's secure random generator: two digits and two specials, then 32
// from the whole alphabet, shuffled. Fails only when the generator does.
plat::Result<std::string> generate_password();

}  // namespace tw
