/*
 * Checks the regex wrapper through its public calls: a pattern is compiled in one of three modes,
 * searched with `is_match` or `find`, and its groups are read back by number as text or byte
 * offsets. Each test builds its own patterns, so the tests share no state and can run in any
 * order. Failures are compared by their exact message text, which one helper takes from the thrown
 * `InternalError`.
 */
#include "common/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/app/internal_error.hpp"

namespace {

using common::InternalError;
using common::Regex;
using common::UtfCheck;
using Mode = common::Regex::Mode;

// The message of the `InternalError` that `action` throws, or a note that it threw none.
template <typename Action>
std::string internal_error_of(Action action) {
  // An exception of another type is not caught here and fails the calling test. The closing text
  // equals no expected message, so a missing throw shows up as a readable mismatch.
  try {
    action();
  } catch (const InternalError& error) {
    return error.what();
  }
  return "no InternalError thrown";
}

TEST(Regex, InvalidPatternIsAnInternalError) {
  // Offset 3 is the end of the three-byte pattern: the missing parenthesis is noticed only once
  // the input runs out.
  EXPECT_EQ(internal_error_of([] { Regex("(ab", Mode::Bytes); }),
            R"(pattern "(ab" does not compile at offset 3: missing closing parenthesis)");
}

TEST(Regex, PatternWithMoreGroupsThanMatchDataHoldsIsAnInternalError) {
  const std::string sixteen = "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)(p)";
  EXPECT_EQ(internal_error_of([&] { Regex(sixteen, Mode::Bytes); }),
            "pattern \"" + sixteen + "\" has too many groups");
  // Dropping the first three characters removes "(a)" and leaves fifteen groups, which must
  // compile. With the whole match counted as group 0, the limit lies between sixteen and seventeen
  // entries.
  EXPECT_NO_THROW(Regex(sixteen.substr(3), Mode::Bytes));
}

TEST(Regex, IsMatchAndStartOffset) {
  // In the file name below the match begins at the underscore at byte 17, so a search from 17
  // succeeds and one from 18 has already passed it.
  const Regex pattern(R"(_(\d{2})_(\d{4})\.csv$)", Mode::Bytes);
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
  // A view with a null data pointer counts as an empty subject, so the false result for it above
  // comes from the pattern.
  EXPECT_TRUE(Regex("^$", Mode::Bytes).is_match(std::string_view{}));
}

TEST(Regex, FindGivesLeftmostMatchWithGroupOffsets) {
  const Regex pattern(R"((\d+)_(\d+))", Mode::Bytes);
  const std::string_view subject = "x 048274_11 7_8";
  const auto first = pattern.find(subject);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start(), 2u);
  EXPECT_EQ(first->end(), 11u);
  EXPECT_EQ(first->group(0), "048274_11");
  EXPECT_EQ(first->group(1), "048274");
  EXPECT_EQ(first->group(2), "11");
  EXPECT_EQ(first->start(2), 9u);

  // Resuming at the exclusive end, 11, continues the scan without overlap. Offsets still count
  // from the start of the subject, hence 12 below and not 1. The last search starts at the
  // subject's full length, which is allowed and finds nothing.
  const auto next = pattern.find(subject, UtfCheck::Check, first->end());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->group(0), "7_8");
  EXPECT_EQ(next->start(), 12u);
  EXPECT_FALSE(pattern.find(subject, UtfCheck::Check, next->end()));
}

TEST(Regex, GroupsThatDidNotTakePartAreUnset) {
  // Group 1 is unset ahead of a group that matched, group 3 after the last one that did. Both read
  // as empty text, so only `npos` tells an unset group from one that matched nothing.
  const Regex pattern("(a)|(b)(c)?", Mode::Bytes);
  const auto match = pattern.find("b");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->start(1), Regex::Captures::npos);
  EXPECT_EQ(match->group(1), "");
  EXPECT_EQ(match->group(2), "b");
  EXPECT_EQ(match->start(3), Regex::Captures::npos);
  EXPECT_EQ(match->group(3), "");
}

TEST(Regex, UnicodeClassesWorkOnUtf8) {
  const Regex upper(R"(^\p{Lu}+$)", Mode::Utf8Text);
  EXPECT_TRUE(upper.is_match("ÄÖÜ"));
  EXPECT_FALSE(upper.is_match("Äöü"));
  const Regex word(R"(^[\p{Alphabetic}\p{M}]+$)", Mode::Utf8Text);
  EXPECT_TRUE(word.is_match("Müller"));
  // The combining mark is not alphabetic itself; `\p{M}` in the class is what lets it through.
  EXPECT_TRUE(word.is_match("Mu\xCC\x88ller"));  // "ü" as "u" and a combining mark
  EXPECT_FALSE(word.is_match("Mü5ller"));
  // The pattern is a temporary and is gone before the offsets are read, so the match must not
  // depend on it.
  const auto match = Regex("(ü)", Mode::Utf8Text).find("Grüße");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->start(1), 2u);  // byte offsets, not character counts
  EXPECT_EQ(match->end(1), 4u);
}

TEST(Regex, BytePatternMatchesInvalidUtf8) {
  const Regex pattern("^BeraterNr=(.*)$", Mode::Bytes);
  const auto match = pattern.find("BeraterNr=\xFF\xFE");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->group(1), "\xFF\xFE");
}

// What a character, "." and an ill-formed byte are in each mode.
TEST(Regex, ModesReadSubjectsAsTheirContractsSay) {
  struct Case {
    std::string_view pattern;
    Mode mode;
    std::string_view subject;
    bool matches;
  };
  const Case cases[] = {
      {"^a.b$", Mode::Utf8Text, "a\nb", true},
      {"^.$", Mode::Utf8Text, "\xC3\xBC", true},  // "ü" is one character
      {"^a.b$", Mode::Bytes, "a\nb", false},
      {"^..$", Mode::Bytes, "\xC3\xBC", true},  // and two bytes
      {"^.$", Mode::Bytes, "\xFC", true},
      {"^a.b$", Mode::Utf8WhereValid, "a\nb", false},
      {"^.$", Mode::Utf8WhereValid, "\xC3\xBC", true},
      {"^.$", Mode::Utf8WhereValid, "\xFC", false},  // Windows-1252 "ü" is no character
      {"^[^x]$", Mode::Utf8WhereValid, "\xFC", false},
      {"x=([^;]+)", Mode::Utf8WhereValid, "\xFC;x=1\xFC", true},  // and fails no match
  };
  for (const auto& [pattern, mode, subject, matches] : cases) {
    SCOPED_TRACE(testing::Message() << pattern << " on " << testing::PrintToString(subject));
    EXPECT_EQ(Regex(pattern, mode).is_match(subject), matches);
  }
  // The capture stops before 0xFC: even a negated class does not take an ill-formed byte.
  const auto match = Regex("x=([^;]+)", Mode::Utf8WhereValid).find("\xFC;x=1\xFC");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->group(1), "1");
}

TEST(Regex, MatchFailuresAreInternalErrors) {
  const Regex utf("x", Mode::Utf8Text);
  // The subject is checked before matching, so the bad byte raises an error although an "x"
  // follows it.
  EXPECT_EQ(internal_error_of([&] { utf.is_match("a\xFFx"); }),
            "pattern match failed: UTF-8 error: illegal byte (0xfe or 0xff)");
  EXPECT_EQ(internal_error_of([&] { utf.find("ab\xC3"); }),
            "pattern match failed: UTF-8 error: 1 byte missing at end");
  // The subject has three bytes, so 4 lies past its end, which is an error and not a failed match.
  EXPECT_EQ(internal_error_of([&] { utf.is_match("abc", UtfCheck::Check, 4); }),
            "pattern match failed: bad offset value");
  // A subject checked by the caller is taken as it is.
  EXPECT_TRUE(utf.is_match("\xC3\xA4x", UtfCheck::AlreadyChecked));
}

TEST(Regex, MovedPatternKeepsWorking) {
  Regex source("^a+$", Mode::Bytes);
  Regex moved(std::move(source));
  EXPECT_TRUE(moved.is_match("aaa"));
  Regex assigned("^b$", Mode::Bytes);
  // The assignment replaces `^b$`, so "b" must no longer match.
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.is_match("aa"));
  EXPECT_FALSE(assigned.is_match("b"));
}

TEST(Regex, SharedPatternMatchesFromSeveralThreads) {
  const Regex pattern(R"(^(\d+);(\w+)$)", Mode::Bytes);
  std::vector<std::thread> threads;
  // One slot per thread: each thread writes only its own element, so the counts need no lock.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads still run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Subjects differ between threads, for example 100000 to 101999 with "name1" for thread 1,
        // so match data mixed up between threads would give wrong groups.
        const std::string subject = std::to_string(t * 100000 + i) + ";name" + std::to_string(t);
        const auto match = pattern.find(subject);
        if (!match || match->group(1) != std::to_string(t * 100000 + i) ||
            match->group(2) != "name" + std::to_string(t)) {
          ++failures[t];
        }
      }
    });
  }
  // Joining first makes the counts complete before they are read and keeps `pattern` alive while
  // threads use it.
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
