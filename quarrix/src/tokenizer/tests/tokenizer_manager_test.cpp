// The tokenizer manager: the default set, lookups, and registrations shared by every copy.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quarrix/src/tokenizer/raw_tokenizer.hpp"
#include "quarrix/src/tokenizer/tokenizer_manager.hpp"

namespace quarrix {
namespace {

// The result is a copied string, so it stays valid after the local stream is gone. The analyzer is
// taken by non-const reference because starting a stream resets its token.
std::string first_token(TextAnalyzer& analyzer, std::string_view text) {
  auto stream = analyzer.token_stream(text);
  return stream.advance() ? stream.token().text : "<none>";
}

TEST(TokenizerManager, HoldsTheFourBuiltInAnalyzers) {
  const auto manager = TokenizerManager::with_default_tokenizers();
  for (const char* name : {"raw", "default", "en_stem", "whitespace"}) EXPECT_TRUE(manager.get(name).has_value()) << name;
  // Lookups are case-sensitive, and a manager built without the default set does not know
  // "default".
  EXPECT_FALSE(manager.get("Default").has_value());
  EXPECT_FALSE(manager.get("").has_value());
  EXPECT_FALSE(TokenizerManager().get("default").has_value());
}

TEST(TokenizerManager, ARegistrationReplacesTheOldAnalyzerForEveryCopy) {
  auto manager = TokenizerManager::with_default_tokenizers();
  const TokenizerManager copy = manager;
  // Fetched before the replacement and used after it: it must still lower-case, which shows that a
  // registration changes later lookups and not analyzers already handed out.
  auto before = copy.get("default");
  manager.register_tokenizer("default", TextAnalyzer(std::make_unique<RawTokenizer>()));
  auto after = copy.get("default");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(first_token(*before, "Hello World"), "hello");
  EXPECT_EQ(first_token(*after, "Hello World"), "Hello World");
}

TEST(TokenizerManager, EachThreadWorksOnItsOwnCopy) {
  const auto manager = TokenizerManager::with_default_tokenizers();
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // `i` is captured by value because the loop changes it. `results` has its full size before the
    // first thread starts, so each thread writes its own element and nothing reallocates.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) {
        // Each round gets its own analyzer, since a stream writes to the analyzer's token and the
        // stemmer keeps a work buffer.
        auto analyzer = manager.get("en_stem");
        std::string joined;
        auto stream = analyzer->token_stream("Connections connected connecting");
        stream.process([&](const Token& t) { joined += t.text + " "; });
        results[i] = joined;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "connect connect connect ");
}

TEST(TextAnalyzer, ACopyHasItsOwnToken) {
  auto a = default_analyzer();
  auto s1 = a.token_stream("alpha beta");
  ASSERT_TRUE(s1.advance());
  // Copied while s1 stands on "alpha": `b` clones the tokenizer, so running s2 neither overwrites
  // that token nor moves s1 on from it.
  TextAnalyzer b = a;
  auto s2 = b.token_stream("gamma");
  ASSERT_TRUE(s2.advance());
  EXPECT_EQ(s1.token().text, "alpha");
  ASSERT_TRUE(s1.advance());
  EXPECT_EQ(s1.token().text, "beta");
  EXPECT_EQ(s2.token().text, "gamma");
}

}  // namespace
}  // namespace quarrix
