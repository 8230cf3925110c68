#pragma once
#include <asio/awaitable.hpp>

#include "platform/error/error.hpp"

namespace tw {

// The top-level task: TLS provider, command line, logging, configuration, token check, then one
// command. Ends the process itself for help, a refused command line, missing tokens and a log file
// that cannot be opened.
asio::awaitable<plat::Status> run_cli(int argc, char** argv);

}  // namespace tw
