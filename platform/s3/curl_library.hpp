#pragma once
// libcurl, loaded when S3 is first used rather than when the program starts: a program that never
// touches S3 does not pay for curl and the twenty-odd libraries behind it. The S3 layer calls curl
// only through the table below; curl's header is still used for its types and constants.

#include <curl/curl.h>

#include <string>

#include "platform/error/error.hpp"

namespace plat::s3 {

// The shared library loaded for S3 transfers.
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// The curl functions the S3 layer uses, resolved from a loaded libcurl.
struct CurlLibrary {
  CURLcode (*global_init)(long flags) = nullptr;
  curl_version_info_data* (*version_info)(CURLversion stamp) = nullptr;

  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...) = nullptr;
  CURLcode (*easy_perform)(CURL* easy) = nullptr;
  void (*easy_cleanup)(CURL* easy) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;

  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy) = nullptr;
  CURLMcode (*multi_perform)(CURLM* multi, int* running) = nullptr;
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd extra[], unsigned count, int timeout_ms, int* ret) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM* multi) = nullptr;
  CURLMcode (*multi_timeout)(CURLM* multi, long* timeout_ms) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM* multi, int* queued) = nullptr;
  CURLMcode (*multi_cleanup)(CURLM* multi) = nullptr;

  curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;

  // Loads `name` (a file name the dynamic loader searches for, or a path) privately and resolves
  // every function above. Fails with "S3 transport unavailable: <cause>" when the library cannot be
  // loaded or lacks a function. A loaded library stays loaded for the life of the process.
  static Result<CurlLibrary> load(const std::string& name);
};

// The process-wide libcurl: loaded at the first call (from kCurlLibraryName) and kept; a failed load is
// kept as well and returned by every later call without a new attempt.
const Result<CurlLibrary>& process_curl();

// The process-wide libcurl for code that runs only once it has loaded (transfers run on a runtime, and
// a runtime is only created over a loaded libcurl). Calling it before a successful load is a fault.
const CurlLibrary& curl();

}  // namespace plat::s3
