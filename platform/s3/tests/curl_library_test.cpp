// Loading libcurl on demand: a library that is missing or is not curl gives an error value, the real
// one resolves every function.
#include <gtest/gtest.h>

#include <string>

#include "platform/s3/curl_library.hpp"

namespace plat::s3 {
namespace {

// Loading must fail with a value of kind Network, both when the file cannot be opened and when it
// opens but lacks the curl functions.
TEST(CurlLibrary, ALibraryThatCannotServeIsAnErrorValue) {
  struct Case {
    std::string name;
    // Only the start is compared. For the two files that cannot be opened, the text after the last
    // colon is left open.
    std::string message_start;
  };
  const Case cases[] = {
      {"libvesperline-no-such-curl.so.4", "S3 transport unavailable: could not load libvesperline-no-such-curl.so.4: "},
      {"/nonexistent/dir/libcurl.so.4", "S3 transport unavailable: could not load /nonexistent/dir/libcurl.so.4: "},
      // Loads, but is not curl.
      {"libm.so.6", "S3 transport unavailable: libm.so.6 has no function curl_global_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lib = CurlLibrary::load(c.name);
    ASSERT_FALSE(lib);
    // rfind with position 0 can match only at the very start, so 0 means the message has this
    // prefix.
    EXPECT_EQ(lib.error().message().rfind(c.message_start, 0), 0u) << lib.error().message();
    EXPECT_EQ(lib.error().kind(), ErrorKind::Network);
  }
}

// Needs a loadable libcurl on the machine that runs the test.
TEST(CurlLibrary, TheSystemLibraryResolvesEveryFunction) {
  const auto& lib = process_curl();
  ASSERT_TRUE(lib) << lib.error().message();
  // The table checked here must be the very object that curl() hands to the rest of the code.
  EXPECT_EQ(&curl(), &*lib);
  // The function pointers have different types, so they are cast to one type for a single loop. A
  // function added to the table is checked only if it is listed here too.
  const void* const slots[] = {
      reinterpret_cast<const void*>(lib->global_init),         reinterpret_cast<const void*>(lib->version_info),
      reinterpret_cast<const void*>(lib->easy_init),           reinterpret_cast<const void*>(lib->easy_setopt),
      reinterpret_cast<const void*>(lib->easy_perform),        reinterpret_cast<const void*>(lib->easy_cleanup),
      reinterpret_cast<const void*>(lib->easy_strerror),       reinterpret_cast<const void*>(lib->multi_init),
      reinterpret_cast<const void*>(lib->multi_add_handle),    reinterpret_cast<const void*>(lib->multi_remove_handle),
      reinterpret_cast<const void*>(lib->multi_perform),       reinterpret_cast<const void*>(lib->multi_poll),
      reinterpret_cast<const void*>(lib->multi_wakeup),        reinterpret_cast<const void*>(lib->multi_timeout),
      reinterpret_cast<const void*>(lib->multi_info_read),     reinterpret_cast<const void*>(lib->multi_cleanup),
      reinterpret_cast<const void*>(lib->slist_append),        reinterpret_cast<const void*>(lib->slist_free_all),
  };
  for (const void* slot : slots) EXPECT_NE(slot, nullptr);
  // Calls through two of the slots show that they reach working functions, not merely non-null
  // addresses.
  const curl_version_info_data* info = lib->version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->version, nullptr);
  EXPECT_STREQ(lib->easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace plat::s3
