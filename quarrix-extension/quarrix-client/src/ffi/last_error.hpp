#pragma once
// The calling thread's last-error slot of the entry points.

#include <string_view>

namespace quarrix::client {

// Empties the slot, freeing its text.
void clear_last_error() noexcept;
// Stores a copy of `text`, freeing the previous one. A text holding a NUL byte cannot be handed out as
// a C string: the slot is left empty instead.
void set_last_error(std::string_view text) noexcept;
// The slot's text, or nullptr when it is empty.
const char* last_error() noexcept;

}  // namespace quarrix::client
