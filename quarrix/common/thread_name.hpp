#pragma once
// Thread names: the full name is kept for the thread itself; the system gets its first 15 bytes.

#include <string>

namespace quarrix {

void set_current_thread_name(const std::string& name);
// The full name given to the calling thread, or empty.
const std::string& current_thread_name();

}  // namespace quarrix
