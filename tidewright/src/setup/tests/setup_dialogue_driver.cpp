// Runs the setup dialogue on this process's terminal, as the command line does, for the tests that
// answer its prompts like a user. "--insecure" is passed on.
#include <cstdio>
#include <cstring>

#include "tidewright/src/setup/run_setup.hpp"

int main(int argc, char** argv) {
  const bool insecure = argc > 1 && std::strcmp(argv[1], "--insecure") == 0;
  auto st = tw::run_setup(insecure);
  if (!st) {
    std::fprintf(stderr, "Error: %s\n", st.error().report().c_str());
    return 1;
  }
  return 0;
}
