#pragma once
// Where the account work writes its progress (standard output) and notices (standard error), and
// how it pauses between login attempts. Tests give streams and a pause of their own.

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

namespace tw {

struct AuthConsole {
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  std::function<void(std::chrono::seconds)> pause = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
};

}  // namespace tw
