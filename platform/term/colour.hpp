#pragma once
// Console colour: escapes when colour is on, plain text otherwise.
// Colour is on when CLICOLOR_FORCE is set to anything but "0"; otherwise off when NO_COLOR is set;
// otherwise on when standard output is a terminal and CLICOLOR is not "0".

#include <string>
#include <string_view>

namespace plat::term {

enum class Colour { Red, Green, Yellow, Cyan };

bool colour_enabled();
// For tests: forget the cached decision so the environment is read again.
void reset_colour_decision();

std::string paint(std::string_view text, Colour colour);
std::string bold_paint(std::string_view text, Colour colour);

inline std::string green(std::string_view t) { return paint(t, Colour::Green); }
inline std::string red(std::string_view t) { return paint(t, Colour::Red); }
inline std::string yellow(std::string_view t) { return paint(t, Colour::Yellow); }
inline std::string cyan(std::string_view t) { return paint(t, Colour::Cyan); }
inline std::string bold_cyan(std::string_view t) { return bold_paint(t, Colour::Cyan); }

// The markers of the console reports.
inline std::string tick() { return green("\u2713"); }
inline std::string warn_mark() { return yellow("\u26A0"); }
inline std::string cross() { return red("\u2717"); }

}  // namespace plat::term
