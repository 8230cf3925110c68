// The corruption sweep: a small index of every field kind, each of its files truncated and with bytes
// flipped at seeded positions, and every query kind, counts, stored documents, fast fields and a merge
// run over each damaged copy. Each must answer or report an error: an exception, a crash or a case
// that does not end within the watchdog's limit fails the test.
//
// Aimed damages follow: the document counts of meta.json, deletes bytes, and store blocks and skip
// index bytes of a store that a merge copies as it is; each must give an error or the true answer.
//
// Each runs for three seeds. QUARRIX_CORRUPTION_SWEEP_SECONDS sets how long damaged copies are made per
// seed (default 15, about a minute in all); QUARRIX_CORRUPTION_SWEEP_SEED picks another first seed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "platform/testing/temp_dir.hpp"
#include "quarrix/corruption_sweep/sweep_corpus.hpp"
#include "quarrix/corruption_sweep/sweep_queries.hpp"
#include "quarrix/corruption_sweep/sweep_targets.hpp"

namespace quarrix::sweep {
namespace {

using Clock = std::chrono::steady_clock;

using plat::testing::env_number;

// Ends the process, naming the case, when one case runs longer than its limit: a loop over damaged
// bytes fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void arm(std::string what) {
    std::lock_guard guard(mutex_);
    what_ = std::move(what);
    started_ = Clock::now();
  }
  void disarm() {
    std::lock_guard guard(mutex_);
    started_.reset();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(200));
      if (started_ && Clock::now() - *started_ > limit_) {
        std::fprintf(stderr, "corruption sweep: no answer within %lld s for %s\n",
                     static_cast<long long>(limit_.count()), what_.c_str());
        std::fflush(stderr);
        std::_Exit(70);
      }
    }
  }

  std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Clock::time_point> started_;
  std::string what_;
  bool stop_ = false;
  std::thread thread_;
};

struct Damage {
  std::string what;
  std::vector<std::uint8_t> bytes;
};

// One damage of `bytes`: a truncation, or one to four changed bytes, placed near the start (headers),
// near the end (footers and offset tables) or anywhere.
Damage damage(const std::string& name, const std::vector<std::uint8_t>& bytes, std::mt19937_64& rng) {
  Damage d{name + ":", bytes};
  const std::size_t len = bytes.size();
  if (len == 0 || rng() % 8 == 0) {
    const std::size_t cut = len == 0 ? 0 : rng() % 3 == 0 ? len - 1 - rng() % std::min<std::size_t>(len, 40) : rng() % len;
    d.bytes.resize(cut);
    d.what += " truncated to " + std::to_string(cut) + " of " + std::to_string(len);
    return d;
  }
  const int flips = 1 + static_cast<int>(rng() % 4 == 0 ? rng() % 4 : 0);
  for (int i = 0; i < flips; ++i) {
    const std::size_t window = std::min<std::size_t>(len, 64);
    std::size_t at = 0;
    switch (rng() % 4) {
      case 0: at = rng() % window; break;
      case 1: at = len - 1 - rng() % window; break;
      default: at = rng() % len; break;
    }
    std::uint8_t mask = 0;
    switch (rng() % 3) {
      case 0: mask = static_cast<std::uint8_t>(1U << (rng() % 8)); break;
      case 1: mask = static_cast<std::uint8_t>(d.bytes[at] ^ (rng() % 2 == 0 ? 0x00 : 0xFF)); break;  // to 0 or 255
      default: mask = static_cast<std::uint8_t>(1 + rng() % 255); break;
    }
    if (mask == 0) mask = 0x80;
    d.bytes[at] ^= mask;
    d.what += " byte " + std::to_string(at) + " ^= " + std::to_string(mask);
  }
  return d;
}

// The seed of a run: the first seed plus a step per test parameter.
std::uint64_t sweep_seed(int step) {
  return env_number("QUARRIX_CORRUPTION_SWEEP_SEED", 45) + 1000ULL * static_cast<std::uint64_t>(step);
}

class CorruptionSweep : public ::testing::TestWithParam<int> {};

TEST_P(CorruptionSweep, DamagedIndexesAnswerOrErr) {
  const std::string folder = ::testing::TempDir() + "quarrix-sweep-" + std::to_string(::getpid());
  const IndexFiles good = build_sweep_index(folder);
  ASSERT_GT(good.size(), 10u);
  {
    auto index = open_sweep_index(good);
    ASSERT_TRUE(index) << index.error().text();
    ExerciseTally intact;
    exercise_index(*index, intact);
    ASSERT_EQ(intact.errors, 0u) << "the intact index must answer everything";
    ASSERT_GT(intact.answered, 40u);
  }

  const auto seconds = std::chrono::seconds(env_number("QUARRIX_CORRUPTION_SWEEP_SECONDS", 15));
  const std::uint64_t seed = sweep_seed(GetParam());
  std::mt19937_64 rng(seed);
  Watchdog watchdog(std::chrono::seconds(30));
  ExerciseTally tally;
  std::uint64_t cases = 0;
  std::uint64_t unopened = 0;
  int faults = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < seconds && faults < 10) {
    for (const auto& [name, bytes] : good) {
      Damage d = damage(name, bytes, rng);
      IndexFiles files = good;
      files[name] = std::move(d.bytes);
      watchdog.arm(d.what + " (seed " + std::to_string(seed) + ")");
      try {
        auto index = open_sweep_index(files);
        if (index) {
          exercise_index(*index, tally);
        } else {
          ++unopened;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << d.what << ": exception " << e.what();
        ++faults;
      }
      watchdog.disarm();
      ++cases;
    }
  }
  std::printf("corruption sweep: %llu damaged copies (%llu refused at open), %llu answers, %llu errors\n",
              static_cast<unsigned long long>(cases), static_cast<unsigned long long>(unopened),
              static_cast<unsigned long long>(tally.answered), static_cast<unsigned long long>(tally.errors));
  EXPECT_GT(tally.errors, 0u) << "damage that is never noticed damages nothing";
}

// Counts that size read loops and bytes that a merge copies raw: a wrong count never invents or drops
// rows, and a merge never writes a block it has not checked.
TEST_P(CorruptionSweep, DamagedCountsAndCopiedBytesGiveErrorsOrTheTrueAnswers) {
  const std::string folder = ::testing::TempDir() + "quarrix-sweep-aimed-" + std::to_string(::getpid());
  const IndexFiles good = build_sweep_index(folder);
  IndexAnswers truth;
  {
    auto index = open_sweep_index(good);
    ASSERT_TRUE(index) << index.error().text();
    truth = answers_of(*index);
    ASSERT_TRUE(truth.counts) << "counts";
    ASSERT_TRUE(truth.documents) << "documents";
    ASSERT_TRUE(truth.fast_values) << "fast values";
    ASSERT_TRUE(truth.merged) << "merge";
    ASSERT_EQ(truth.documents->size(), truth.merged->size());
  }
  const std::uint64_t seed = sweep_seed(GetParam());
  std::mt19937_64 rng(seed);
  Watchdog watchdog(std::chrono::seconds(30));
  std::uint64_t refused = 0;
  std::uint64_t cases = 0;
  for (int round = 0; round < 12; ++round) {
    for (TargetedDamage& d : targeted_damages(good, rng)) {
      watchdog.arm(d.what + " (seed " + std::to_string(seed) + ")");
      try {
        auto index = open_sweep_index(d.files);
        if (!index) {
          ++refused;
        } else {
          const IndexAnswers damaged = answers_of(*index);
          if (auto wrong = wrong_answer(damaged, truth, d.every_answer)) ADD_FAILURE() << d.what << ": " << *wrong;
          if (!damaged.merged) ++refused;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << d.what << ": exception " << e.what();
      }
      watchdog.disarm();
      ++cases;
    }
  }
  std::printf("aimed damages: %llu cases, %llu refused\n", static_cast<unsigned long long>(cases),
              static_cast<unsigned long long>(refused));
  EXPECT_GT(refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CorruptionSweep, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace quarrix::sweep
