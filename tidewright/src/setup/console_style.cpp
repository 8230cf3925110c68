/*
 * Puts text between an ANSI style code and a reset, or returns it unchanged when colours are off.
 */
#include "tidewright/src/setup/console_style.hpp"

#include "platform/term/colour.hpp"

namespace tw::style {

namespace {
// The reset ends all styles, so styled text placed inside another styled text ends the outer style
// too.
std::string wrap(std::string_view code, std::string_view text) {
  if (!plat::term::colour_enabled()) return std::string(text);
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}
}  // namespace

std::string bold(std::string_view text) { return wrap("1", text); }
std::string dim(std::string_view text) { return wrap("2", text); }
std::string bold_green(std::string_view text) { return plat::term::bold_paint(text, plat::term::Colour::Green); }

}  // namespace tw::style
