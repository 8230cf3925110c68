#pragma once
// `tidewright setup`: the interactive dialogue that connects this machine to a server — addresses,
// CA certificate, web account, MFA (and an optional invitation), ingestion tokens — and writes
// credentials.json and config.toml and offers to install the hooks.

#include <iosfwd>

#include "platform/error/error.hpp"
#include "tidewright/src/auth/auth_console.hpp"
#include "tidewright/src/auth/totp.hpp"

namespace tw {

// The dialogue on standard input and output. A blocking call: run it on a thread of its own.
// `insecure` turns the TLS certificate and host-name checks off.
plat::Status run_setup(bool insecure);

// Where the dialogue reads and writes and how it waits; tests give their own.
struct SetupIo {
  std::istream* in;
  std::ostream* out;
  AuthConsole auth;  // its `out` should be the same stream as `out`
  TotpClock clock = system_totp_clock();
};
plat::Status run_setup(bool insecure, const SetupIo& io);

}  // namespace tw
