#include "platform/term/colour.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace plat::term {

namespace {

// -1 undecided, 0 off, 1 on.
std::atomic<int> decision{-1};

bool decide() {
  if (const char* force = std::getenv("CLICOLOR_FORCE"); force != nullptr && std::strcmp(force, "0") != 0) {
    return true;
  }
  if (std::getenv("NO_COLOR") != nullptr) return false;
  if (const char* cli = std::getenv("CLICOLOR"); cli != nullptr && std::strcmp(cli, "0") == 0) return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

const char* code(Colour c) {
  switch (c) {
    case Colour::Red: return "31";
    case Colour::Green: return "32";
    case Colour::Yellow: return "33";
    case Colour::Cyan: return "36";
  }
  return "0";
}

}  // namespace

bool colour_enabled() {
  int d = decision.load(std::memory_order_relaxed);
  if (d < 0) {
    d = decide() ? 1 : 0;
    decision.store(d, std::memory_order_relaxed);
  }
  return d == 1;
}

void reset_colour_decision() { decision.store(-1); }

std::string paint(std::string_view text, Colour colour) {
  if (!colour_enabled()) return std::string(text);
  return std::string("\x1b[") + code(colour) + "m" + std::string(text) + "\x1b[0m";
}

std::string bold_paint(std::string_view text, Colour colour) {
  if (!colour_enabled()) return std::string(text);
  return std::string("\x1b[1;") + code(colour) + "m" + std::string(text) + "\x1b[0m";
}

}  // namespace plat::term
