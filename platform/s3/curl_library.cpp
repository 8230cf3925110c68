/*
 * Opens libcurl at run time and fills a table of function pointers from it, so the program has no
 * link-time need for the library. load() builds a table or an error, process_curl() keeps the
 * first outcome for the whole process, and curl() hands out the table to code that runs after a
 * successful load.
 */
#include "platform/s3/curl_library.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <type_traits>

namespace plat::s3 {

namespace {

Error unavailable(const std::string& cause) { return Error("S3 transport unavailable: " + cause, ErrorKind::Network); }

// dlerror() clears its message when read, so it is read once and copied at once; it may also be
// null.
std::string loader_text() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown loader error");
}

}  // namespace

Result<CurlLibrary> CurlLibrary::load(const std::string& name) {
  ::dlerror();
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(unavailable("could not load " + name + ": " + loader_text()));

  CurlLibrary lib;
  std::string missing;
  // Records the first missing symbol and carries on, so the error names one function and the
  // handle is closed in one place.
  const auto resolve = [&](auto& slot, const char* symbol) {
    ::dlerror();
    void* address = ::dlsym(handle, symbol);
    if (address == nullptr) {
      if (missing.empty()) missing = symbol;
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
  };
  resolve(lib.global_init, "curl_global_init");
  resolve(lib.version_info, "curl_version_info");
  resolve(lib.easy_init, "curl_easy_init");
  resolve(lib.easy_setopt, "curl_easy_setopt");
  resolve(lib.easy_perform, "curl_easy_perform");
  resolve(lib.easy_cleanup, "curl_easy_cleanup");
  resolve(lib.easy_strerror, "curl_easy_strerror");
  resolve(lib.multi_init, "curl_multi_init");
  resolve(lib.multi_add_handle, "curl_multi_add_handle");
  resolve(lib.multi_remove_handle, "curl_multi_remove_handle");
  resolve(lib.multi_perform, "curl_multi_perform");
  resolve(lib.multi_poll, "curl_multi_poll");
  resolve(lib.multi_wakeup, "curl_multi_wakeup");
  resolve(lib.multi_timeout, "curl_multi_timeout");
  resolve(lib.multi_info_read, "curl_multi_info_read");
  resolve(lib.multi_cleanup, "curl_multi_cleanup");
  resolve(lib.slist_append, "curl_slist_append");
  resolve(lib.slist_free_all, "curl_slist_free_all");
  // The handle is closed on this path alone. On success it stays open, because the pointers in the
  // table lead into the library.
  if (!missing.empty()) {
    ::dlclose(handle);
    return fail(unavailable(name + " has no function " + missing));
  }
  return lib;
}

const Result<CurlLibrary>& process_curl() {
  // Initialisation of a function-local static runs once even when several threads arrive together.
  static const Result<CurlLibrary> slot = CurlLibrary::load(kCurlLibraryName);
  return slot;
}

const CurlLibrary& curl() {
  const auto& lib = process_curl();
  if (!lib) throw std::logic_error("libcurl used before it was loaded: " + lib.error().message());
  return *lib;
}

}  // namespace plat::s3
