/*
 * Keeps the name in thread-local storage, so each thread reads back only its own.
 */
#include "quarrix/common/thread_name.hpp"

#include <pthread.h>

namespace quarrix {
namespace {

thread_local std::string t_thread_name;

}  // namespace

void set_current_thread_name(const std::string& name) {
  t_thread_name = name;
  // Linux rejects names longer than 15 bytes plus the terminator instead of shortening them.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

const std::string& current_thread_name() { return t_thread_name; }

}  // namespace quarrix
