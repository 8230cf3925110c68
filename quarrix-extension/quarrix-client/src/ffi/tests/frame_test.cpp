// The frame every entry point shares: last errors, argument conversion, the failure guard, options.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/ffi/c_args.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_guard.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/ram_cache_stats.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/s3_options.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/worker_threads.hpp"

namespace quarrix::client {
namespace {

// Maps a null slot to "<null>", so a cleared error stays distinct from any message and no
// std::string is built from a null pointer. The slot belongs to the calling thread and a later
// success clears it, so read it right after the call under test and on the same thread.
std::string last() {
  const char* text = quarrix_last_error();
  return text == nullptr ? "<null>" : text;
}

// Compares the full text of each variant. Text made by other() goes out bare, and a JSON error
// appends its position when it was given one.
TEST(FfiFrame, ErrorVariantsCarryTheirPrefixes) {
  struct Case { IndexClientError error; std::string want; };
  const Case cases[] = {
      {QuarrixError::invalid_argument("bad"), "quarrix: An invalid argument was passed: 'bad'"},
      {IndexClientError::arrow("x"), "arrow: x"},
      {IndexClientError::io("disk"), "io: disk"},
      {IndexClientError::json("expected value", std::make_pair(1u, 4u)), "json: expected value at line 1 column 4"},
      {IndexClientError::json("eof", std::nullopt), "json: eof"},
      {IndexClientError::other("plain"), "plain"},
      {IndexClientError::index_not_found("p"), "index not found: p"},
      {IndexClientError::schema_mismatch("a vs b"), "schema mismatch: a vs b"},
      {IndexClientError::s3("denied"), "s3: denied"},
      {IndexClientError::filter("f"), "filter: f"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.want);
}

TEST(FfiFrame, CStringArguments) {
  struct Case { const char* arg; std::string want; };
  // 0xFF can never occur in UTF-8, so it is reported as one bad byte at index 2. 0xE2 0x82 starts
  // a three-byte character that the terminator cuts short, so it is reported as incomplete, again
  // from index 2.
  const Case cases[] = {
      {nullptr, "null pointer"},
      {"ab\xFF", "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xE2\x82", "invalid UTF-8: incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    auto r = cstr_arg_to_str(c.arg);
    // Stops the test here on an unexpected success, because r.error() below needs a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.want);
  }
  EXPECT_EQ(*cstr_arg_to_str(""), "");
  EXPECT_EQ(*cstr_arg_to_str("caf\u00e9"), "caf\u00e9");

  // The explicit length of 4 keeps the embedded NUL and the byte after it. Built from the bare
  // literal, the view would end at "ab" and the conversion would have nothing to refuse.
  auto nul = cstring_or_error(std::string_view("ab\0c", 4));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().to_string(), "CString: nul byte found in provided data at position: 2");
  auto copy = cstring_or_error("hello");
  ASSERT_TRUE(copy);
  EXPECT_STREQ(*copy, "hello");
  // The copy belongs to the caller and goes back through quarrix_free_string, which also accepts
  // null.
  quarrix_free_string(*copy);
  quarrix_free_string(nullptr);
}

TEST(FfiFrame, JsonStringLists) {
  // JSON whitespace after the closing bracket is accepted, while any other trailing text is an
  // error, as the " x" case below shows.
  EXPECT_EQ(*parse_json_string_list("[\"title\",\"body\"] \t\r\n"), (std::vector<std::string>{"title", "body"}));
  EXPECT_EQ(*parse_json_string_list("[]"), std::vector<std::string>{});
  for (const char* bad : {"", "[\"a\"] x", "{\"a\":1}", "[\"a\",1]", "\"a\"", "[\"a\""}) {
    auto r = parse_json_string_list(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), IndexClientError::Kind::Json) << bad;
    EXPECT_TRUE(r.error().to_string().starts_with("json: ")) << bad;
  }
  // Columns count from one: in ["a",1] the bracket is column 1, the comma column 5 and the
  // offending 1 column 6.
  EXPECT_EQ(parse_json_string_list("[\"a\",1]").error().to_string(),
            "json: invalid type: integer `1`, expected a string at line 1 column 6");
}

TEST(FfiFrame, StorageOptionsTakenOver) {
  // The null region falls back to "us-east-1", the null session token stays absent, and -1 for
  // use_ssl means not set.
  QuarrixS3Options o{"AKID", "SECRET", nullptr, nullptr, "", nullptr, -1};
  auto taken = s3_options_from_c(&o);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->settings().region, "us-east-1");
  EXPECT_EQ(taken->settings().endpoint, std::optional<std::string>(""));
  EXPECT_FALSE(taken->settings().session_token);
  EXPECT_FALSE(taken->settings().use_ssl);
  // The flag has three states: 0 is false, 1 is true, and other values such as 7 or -1 leave the
  // setting unset instead of counting as true.
  for (int32_t flag : {0, 1, 7, -1}) {
    o.use_ssl = flag;
    auto t = s3_options_from_c(&o);
    EXPECT_EQ(t->settings().use_ssl, flag == 0 || flag == 1 ? std::optional<bool>(flag == 1) : std::nullopt) << flag;
  }
  o.region = "eu-west-1";
  // Invalid UTF-8 in an option is replaced by U+FFFD and the options are still accepted, whereas
  // cstr_arg_to_str refuses such text.
  o.secret = "s\xFFt";
  EXPECT_EQ(s3_options_from_c(&o)->settings().region, "eu-west-1");
  EXPECT_EQ(s3_options_from_c(&o)->settings().secret.expose(), "s\uFFFDt");

  // Key id and secret are needed together. With one of them null no options result, however many
  // of the other fields are filled; a null struct pointer gives the same answer.
  QuarrixS3Options key_only{"AKID", nullptr, "tok", "r", "http://e", "path", 1};
  EXPECT_FALSE(s3_options_from_c(&key_only));
  QuarrixS3Options secret_only{nullptr, "S", nullptr, nullptr, nullptr, nullptr, 0};
  EXPECT_FALSE(s3_options_from_c(&secret_only));
  EXPECT_FALSE(s3_options_from_c(nullptr));
}

TEST(FfiFrame, MovedOptionsLeaveNoSecretBehind) {
  // The secret is too long for a string's inline storage while the key id and token are short, so
  // both heap-held and inline text go through the move.
  QuarrixS3Options o{"AKID", "a-secret-longer-than-small-string-storage", "token", nullptr, nullptr, nullptr, -1};
  auto taken = s3_options_from_c(&o);
  S3Options moved(std::move(*taken));
  // Reading the moved-from object is deliberate: its secret, key id and token must be empty after
  // the move. The token's optional is expected to stay engaged around an empty string, hence the
  // dereference.
  EXPECT_TRUE(taken->settings().secret.empty());
  EXPECT_TRUE(taken->settings().key_id.empty());
  EXPECT_TRUE(taken->settings().session_token->empty());
  EXPECT_EQ(moved.settings().secret.expose(), "a-secret-longer-than-small-string-storage");
}

TEST(FfiFrame, GuardContainsFailuresAndSuccessClearsTheSlot) {
  // An exception must not cross the C boundary. The guard returns the failure value given as first
  // argument and stores what() behind "internal panic: ".
  EXPECT_EQ(run_entry<int32_t>(-1, []() -> ClientResult<int32_t> { throw std::logic_error("check failed"); }), -1);
  EXPECT_EQ(last(), "internal panic: check failed");
  // A thrown int has no what(), so the guard falls back to a fixed text.
  EXPECT_EQ(run_entry<int64_t>(-1, []() -> ClientResult<int64_t> { throw 42; }), -1);
  EXPECT_EQ(last(), "internal panic: unknown panic");
  int dummy = 0;
  // A returned error also yields the failure value, but its text is stored without the panic
  // prefix.
  EXPECT_EQ(run_entry<int*>(nullptr, []() -> ClientResult<int*> { return client_fail(IndexClientError::s3("no")); }),
            nullptr);
  EXPECT_EQ(last(), "s3: no");
  // The slot still holds "s3: no" from the call before, so the null read that follows shows that
  // success clears it.
  EXPECT_EQ(run_entry<int*>(nullptr, [&]() -> ClientResult<int*> { return &dummy; }), &dummy);
  EXPECT_EQ(quarrix_last_error(), nullptr);
  // A text with a NUL byte cannot be handed out: the caller sees no text.
  run_entry<int32_t>(-1, []() -> ClientResult<int32_t> {
    // The length of 3 keeps the NUL inside the message; the literal alone would give just "a".
    return client_fail(IndexClientError::other(std::string("a\0b", 3)));
  });
  EXPECT_EQ(quarrix_last_error(), nullptr);
}

TEST(FfiFrame, EachThreadReadsItsOwnLastError) {
  // Each thread writes its own element, and the elements are read after the joins, so no lock is
  // needed.
  std::string seen[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([t, &seen] {
      // Thread 0 sends one 'p' and thread 1 two before the bad byte, so their errors name index 1
      // and index 2. A slot shared between threads could then show up as the wrong index.
      const std::string path = std::string(static_cast<std::size_t>(t) + 1, 'p') + "\xFF";
      for (int i = 0; i < 200; ++i) quarrix_segment_count_no_options(path.c_str());
      seen[t] = last();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen[0], "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(seen[1], "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
  // Failures on the workers must not appear on the main thread. This also needs the main thread's
  // slot to be empty on entry, as the preceding test leaves it.
  EXPECT_EQ(quarrix_last_error(), nullptr);
}

// Every entry point checks its output pointer first, then its texts in parameter order.
TEST(FfiFrame, EntryPointsDecodeArgumentsInOrder) {
  // Zeroed structs have a null release callback, which in the Arrow C interface marks a struct
  // that holds nothing. The checks at the end use this to show that failed calls exported nothing.
  ArrowSchema schema{};
  ArrowArrayStream stream{};
  // 0xC3 opens a two-byte character and the terminator follows at once, so decoding fails as
  // incomplete at index 0.
  const char* bad = "\xC3";
  struct Case { std::string name; std::function<std::int64_t()> call; std::string want; };
  // Several cases pass more than one bad argument, and the expected text tells which is checked
  // first. In "scan path" the path is malformed and the request is null, and the UTF-8 error wins;
  // in "scan request" the null request is reported before the projection "x" is parsed as JSON.
  const Case cases[] = {
      {"schema out", [] { return quarrix_get_schema(nullptr, nullptr, nullptr); }, "out_schema is null"},
      {"search schema out", [] { return quarrix_get_search_schema_no_options(nullptr, nullptr); }, "out_schema is null"},
      {"schema path", [&] { return quarrix_get_schema_no_options(nullptr, &schema); }, "null pointer"},
      {"scan out", [] { return quarrix_scan_stream_no_options(nullptr, nullptr, "x", nullptr); }, "out_stream is null"},
      {"scan path", [&] { return quarrix_scan_stream_no_options(bad, nullptr, nullptr, &stream); },
       "invalid UTF-8: incomplete utf-8 byte sequence from index 0"},
      {"scan request", [&] { return quarrix_scan_stream_no_options("p", nullptr, "x", &stream); }, "null pointer"},
      {"scan projection utf8", [&] { return quarrix_scan_stream("p", "{}", bad, &stream, nullptr); },
       "invalid UTF-8: incomplete utf-8 byte sequence from index 0"},
      {"scan projection json", [&] { return quarrix_scan_stream("p", "{}", "[1]", &stream, nullptr); },
       "json: invalid type: integer `1`, expected a string at line 1 column 2"},
      {"segment scan out", [] { return quarrix_segment_scan_stream_no_options(nullptr, 0, nullptr, nullptr, nullptr); },
       "out_stream is null"},
      {"segment scan request", [&] { return quarrix_segment_scan_stream("p", 1, bad, nullptr, &stream, nullptr); },
       "invalid UTF-8: incomplete utf-8 byte sequence from index 0"},
      {"search out", [] { return quarrix_search_stream_no_options(nullptr, nullptr, nullptr, -1, nullptr); },
       "out_stream is null"},
      {"search query", [&] { return quarrix_search_stream_no_options("p", nullptr, nullptr, 5, &stream); },
       "null pointer"},
      {"segment search projection", [&] {
         return quarrix_segment_search_stream_no_options("p", 0, "q", "[\"a\"] x", 5, &stream);
       }, "json: trailing characters at line 1 column 7"},
      {"count path", [] { return quarrix_count_matches(nullptr, nullptr); }, "null pointer"},
      {"count request", [&] { return quarrix_count_matches_with_options("p", bad, nullptr); },
       "invalid UTF-8: incomplete utf-8 byte sequence from index 0"},
      {"segment count", [] { return quarrix_segment_count(nullptr, nullptr); }, "null pointer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(last(), c.want) << c.name;
  }
  EXPECT_EQ(schema.release, nullptr);
  EXPECT_EQ(stream.release, nullptr);
}

TEST(FfiFrame, VersionIsOneStaticText) {
  EXPECT_STREQ(quarrix_version(), "0.1.0");
  // Compares addresses, not characters: both calls must return the same static text.
  EXPECT_EQ(quarrix_version(), quarrix_version());
}

TEST(FfiFrame, WorkerStackSetting) {
  // Without a setting the stack is 2 MiB (2 * 1024 * 1024). The whole text must be a plain decimal
  // number, so "8M" and " 42" fall back to this default instead of being read as 8 or 42.
  EXPECT_EQ(worker_stack_bytes_from(std::nullopt), 2097152u);
  EXPECT_EQ(worker_stack_bytes_from("8388608"), 8388608u);
  for (const char* bad : {"", "8M", "-1", " 42", "0x10"}) EXPECT_EQ(worker_stack_bytes_from(bad), 2097152u) << bad;

  WorkerThread worker;
  int err = 0;
  std::size_t seen = 0;
  // The lambda runs on the new thread, so pthread_self() there names the worker. It writes through
  // references to locals, so the join must come before seen is read.
  ASSERT_TRUE(worker.start([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen);
    pthread_attr_destroy(&attr);
  }, err));
  worker.join();
  // At least, not exactly: the system may give a thread more stack than was asked for.
  EXPECT_GE(seen, worker_stack_bytes());
}

TEST(FfiFrame, RamCacheStatisticsText) {
  // The hit ratio is hits over all lookups, 3 / (3 + 1) = 0.75, printed with six decimals.
  // Counters left unset must still appear, as zeros.
  RamCacheCounters c;
  c.capacity_bytes = 1024;
  c.block_size = 64;
  c.hits = 3;
  c.misses = 1;
  c.max_concurrent_fetches = 8;
  EXPECT_EQ(ram_cache_stats_json(c),
            "{\"enabled\":true,\"capacity_bytes\":1024,\"block_size\":64,\"used_bytes\":0,\"block_count\":0,"
            "\"hits\":3,\"misses\":1,\"hit_ratio\":0.750000,\"fetches\":0,\"fetched_bytes\":0,"
            "\"parallel_fetches\":0,\"evictions\":0,\"prefetch_started\":0,\"prefetch_dropped\":0,"
            "\"max_concurrent_fetches\":8,\"readahead_blocks\":0}");
  EXPECT_NE(ram_cache_stats_json(RamCacheCounters{}).find("\"enabled\":false,"), std::string::npos);
  // With no lookups the ratio would be 0 / 0; it has to come out as zero, since NaN is not valid
  // JSON.
  EXPECT_NE(ram_cache_stats_json(RamCacheCounters{}).find("\"hit_ratio\":0.000000,"), std::string::npos);
  char* text = quarrix_ram_cache_stats_json();
  ASSERT_NE(text, nullptr);
  // The process-wide counters depend on what ran earlier, so just the start of the text is fixed.
  EXPECT_TRUE(std::string(text).starts_with("{\"enabled\":"));
  quarrix_free_string(text);
}

}  // namespace
}  // namespace quarrix::client
