#pragma once
// Who listens on a loopback port: the kernel's socket tables (/proc/net/tcp, /proc/net/tcp6) give the
// owner of every listening socket, so that the app's token is only sent to a process of this user.

#include <cstdint>
#include <string_view>
#include <sys/types.h>

namespace agent_memory {

enum class ListenerCheck { Owned, Foreign, NoListener };

// Judges the listening sockets in one socket table's text that would accept a connection to
// 127.0.0.1:`port`: Foreign when any belongs to another user than `uid`, else Owned when there is
// at least one, else NoListener.
ListenerCheck judge_listeners(std::string_view table, std::uint16_t port, uid_t uid, bool ipv6);

// Reads both tables of this process's network namespace; Owned only when at least one listener on
// 127.0.0.1:`port` exists and every such listener belongs to the current user.
bool loopback_listener_is_own(std::uint16_t port);

}  // namespace agent_memory
