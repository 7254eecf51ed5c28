#include "common/regex.hpp"

#include <gtest/gtest.h>
#include <pcre2.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/internal_error.hpp"

namespace {

using common::InternalError;
using common::Regex;
using common::UtfCheck;

// The message of the `InternalError` that `action` throws, or a note that it threw none.
template <typename Action>
std::string internal_error_of(Action action) {
  try {
    action();
  } catch (const InternalError& error) {
    return error.what();
  }
  return "no InternalError thrown";
}

TEST(Regex, InvalidPatternIsAnInternalError) {
  EXPECT_EQ(internal_error_of([] { Regex("(ab", 0); }),
            R"(pattern "(ab" does not compile at offset 3: missing closing parenthesis)");
}

TEST(Regex, PatternWithMoreGroupsThanMatchDataHoldsIsAnInternalError) {
  const std::string sixteen = "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)(p)";
  EXPECT_EQ(internal_error_of([&] { Regex(sixteen, 0); }),
            "pattern \"" + sixteen + "\" has too many groups");
  EXPECT_NO_THROW(Regex(sixteen.substr(3), 0));
}

TEST(Regex, IsMatchAndStartOffset) {
  const Regex pattern(R"(_(\d{2})_(\d{4})\.csv$)", 0);
  struct Case {
    std::string_view subject;
    std::size_t start;
    bool matches;
  };
  const Case cases[] = {
      {"Fehlzeiten_048274_11_2023.csv", 0, true},
      {"Fehlzeiten_048274_11_2023.csv", 17, true},
      {"Fehlzeiten_048274_11_2023.csv", 18, false},
      {"Fehlzeiten_048274_11_2023.CSV", 0, false},
      {"", 0, false},
      {std::string_view{}, 0, false},
  };
  for (const auto& [subject, start, matches] : cases) {
    SCOPED_TRACE(subject);
    EXPECT_EQ(pattern.is_match(subject, UtfCheck::Check, start), matches);
  }
  EXPECT_TRUE(Regex("^$", 0).is_match(std::string_view{}));
}

TEST(Regex, FindGivesLeftmostMatchWithGroupOffsets) {
  const Regex pattern(R"((\d+)_(\d+))", 0);
  const std::string_view subject = "x 048274_11 7_8";
  const auto first = pattern.find(subject);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start(), 2u);
  EXPECT_EQ(first->end(), 11u);
  EXPECT_EQ(first->group(0), "048274_11");
  EXPECT_EQ(first->group(1), "048274");
  EXPECT_EQ(first->group(2), "11");
  EXPECT_EQ(first->start(2), 9u);

  const auto next = pattern.find(subject, UtfCheck::Check, first->end());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->group(0), "7_8");
  EXPECT_EQ(next->start(), 12u);
  EXPECT_FALSE(pattern.find(subject, UtfCheck::Check, next->end()));
}

TEST(Regex, GroupsThatDidNotTakePartAreUnset) {
  const Regex pattern("(a)|(b)(c)?", 0);
  const auto match = pattern.find("b");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->start(1), Regex::Captures::npos);
  EXPECT_EQ(match->group(1), "");
  EXPECT_EQ(match->group(2), "b");
  EXPECT_EQ(match->start(3), Regex::Captures::npos);
  EXPECT_EQ(match->group(3), "");
}

TEST(Regex, UnicodeClassesWorkOnUtf8) {
  const Regex upper(R"(^\p{Lu}+$)", PCRE2_UTF | PCRE2_UCP);
  EXPECT_TRUE(upper.is_match("ÄÖÜ"));
  EXPECT_FALSE(upper.is_match("Äöü"));
  const Regex word(R"(^\w+$)", PCRE2_UTF | PCRE2_UCP);
  EXPECT_TRUE(word.is_match("Müller"));
  const auto match = Regex("(ü)", PCRE2_UTF).find("Grüße");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->start(1), 2u);  // byte offsets, not character counts
  EXPECT_EQ(match->end(1), 4u);
}

TEST(Regex, BytePatternMatchesInvalidUtf8) {
  const Regex pattern("^BeraterNr=(.*)$", 0);
  const auto match = pattern.find("BeraterNr=\xFF\xFE");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->group(1), "\xFF\xFE");
}

TEST(Regex, MatchFailuresAreInternalErrors) {
  const Regex utf("x", PCRE2_UTF);
  EXPECT_EQ(internal_error_of([&] { utf.is_match("a\xFFx"); }),
            "pattern match failed: UTF-8 error: illegal byte (0xfe or 0xff)");
  EXPECT_EQ(internal_error_of([&] { utf.find("ab\xC3"); }),
            "pattern match failed: UTF-8 error: 1 byte missing at end");
  EXPECT_EQ(internal_error_of([&] { utf.is_match("abc", UtfCheck::Check, 4); }),
            "pattern match failed: bad offset value");
  // A subject checked by the caller is taken as it is.
  EXPECT_TRUE(utf.is_match("\xC3\xA4x", UtfCheck::AlreadyChecked));
}

TEST(Regex, MovedPatternKeepsWorking) {
  Regex source("^a+$", 0);
  Regex moved(std::move(source));
  EXPECT_TRUE(moved.is_match("aaa"));
  Regex assigned("^b$", 0);
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.is_match("aa"));
  EXPECT_FALSE(assigned.is_match("b"));
}

TEST(Regex, SharedPatternMatchesFromSeveralThreads) {
  const Regex pattern(R"(^(\d+);(\w+)$)", 0);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string subject = std::to_string(t * 100000 + i) + ";name" + std::to_string(t);
        const auto match = pattern.find(subject);
        if (!match || match->group(1) != std::to_string(t * 100000 + i) ||
            match->group(2) != "name" + std::to_string(t)) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
