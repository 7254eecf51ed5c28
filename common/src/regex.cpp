/*
 * Compiles PCRE2 patterns and matches them against byte strings. The constructor compiles once,
 * with JIT where it is available, and turns a bad pattern into an InternalError. Both kinds of
 * search go through `run`, which borrows the calling thread's match data and copies the offsets
 * out, because the next match on that thread overwrites them. A group's text is then cut from the
 * subject by those offsets.
 */
#include "common/regex.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <memory>
#include <utility>

#include "common/app/internal_error.hpp"
#include "thread_scratch.hpp"

namespace common {

namespace {

// Serves compile errors, which are positive, and match errors, which are negative. A negative
// return means that PCRE2 does not know the code or that the text did not fit the buffer.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "unknown error";
  return reinterpret_cast<const char*>(buffer);
}

// Every pattern of the program has few groups; one match-data block per
// thread, large enough for all of them, saves an allocation per match.
constexpr std::uint32_t kMaxPairs = Regex::Captures::kMaxGroups;

struct MatchData {
  pcre2_match_data* data = pcre2_match_data_create(kMaxPairs, nullptr);
  MatchData() = default;
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  ~MatchData() { pcre2_match_data_free(data); }
};

// A failed allocation leaves a null pointer in the thread's block, so it is tested on each call.
pcre2_match_data* thread_match_data() {
  pcre2_match_data* data = thread_scratch<MatchData>().data;
  if (data == nullptr) throw InternalError("cannot allocate PCRE2 match data");
  return data;
}

// The PCRE2 compile options that give `mode` its meaning.
std::uint32_t compile_options(Regex::Mode mode) {
  switch (mode) {
    case Regex::Mode::Utf8Text:
      return PCRE2_UTF | PCRE2_DOTALL;
    case Regex::Mode::Bytes:
      // Without PCRE2_UTF each byte is one character, so no subject can be ill-formed.
      return 0;
    case Regex::Mode::Utf8WhereValid:
      return PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  }
  throw InternalError(fmt::format("unknown pattern mode {}", static_cast<int>(mode)));
}

}  // namespace

// The view points into the subject, whose bytes must outlive the captures. A group that took no
// part and one that matched the empty string both come back empty; `start` tells them apart.
std::string_view Regex::Captures::group(std::size_t group) const {
  const std::size_t begin = start(group);
  if (begin == npos) return {};
  return subject_.substr(begin, end(group) - begin);
}

Regex::Regex(std::string_view pattern, Mode mode) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        compile_options(mode), &error, &offset, nullptr);
  if (code_ == nullptr) {
    throw InternalError(fmt::format("pattern {:?} does not compile at offset {}: {}",
                                    std::string(pattern), offset, pcre2_message(error)));
  }
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &capture_count_);
  // The whole match takes a pair besides the groups, hence the + 1. Under this limit the offsets
  // always fit the shared block, so a successful match never returns 0.
  if (capture_count_ + 1 > kMaxPairs) {
    // A constructor that throws runs no destructor, so the code is freed by hand.
    pcre2_code_free(code_);
    throw InternalError(fmt::format("pattern {:?} has too many groups", std::string(pattern)));
  }
  // Without JIT support the interpreter gives the same results, only slower.
  jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
}

// The source is left with null code: it may be destroyed or assigned to, but no longer matched
// with.
Regex::Regex(Regex&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)),
      capture_count_(other.capture_count_),
      jit_(other.jit_) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  // Moving onto itself would free the code and then keep the dangling pointer.
  if (this != &other) {
    pcre2_code_free(code_);
    code_ = std::exchange(other.code_, nullptr);
    capture_count_ = other.capture_count_;
    jit_ = other.jit_;
  }
  return *this;
}

Regex::~Regex() {
  pcre2_code_free(code_);
}

bool Regex::is_match(std::string_view subject, UtfCheck check, std::size_t start) const {
  return run(subject, start, check, nullptr);
}

std::optional<Regex::Captures> Regex::find(std::string_view subject, UtfCheck check,
                                           std::size_t start) const {
  Captures captures;
  if (!run(subject, start, check, &captures)) return std::nullopt;
  return captures;
}

// `start` is an offset into the whole subject, not a cut, so anchors and lookbehinds still see
// what precedes it.
bool Regex::run(std::string_view subject, std::size_t start, UtfCheck check,
                Captures* captures) const {
  pcre2_match_data* data = thread_match_data();
  const std::uint32_t options = check == UtfCheck::AlreadyChecked ? PCRE2_NO_UTF_CHECK : 0;
  // An empty view may carry a null pointer, which PCRE2 rejects even for length 0.
  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? "" : subject.data());
  // The direct JIT call skips pcre2_match's checks of its arguments and of
  // the subject's UTF-8, so it serves only subjects already checked.
  const int result = jit_ && check == UtfCheck::AlreadyChecked
                         ? pcre2_jit_match(code_, bytes, subject.size(), start, 0, data, nullptr)
                         : pcre2_match(code_, bytes, subject.size(), start, options, data, nullptr);
  if (result == PCRE2_ERROR_NOMATCH) return false;
  if (result < 0) {
    throw InternalError(fmt::format("pattern match failed: {}", pcre2_message(result)));
  }
  if (captures != nullptr) {
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
    captures->subject_ = subject;
    captures->offsets_.fill(Captures::npos);
    // `result` is one more than the highest group that was set; later groups are filled with npos.
    // For (a)|(b) on "a" it is 2: offsets 0 to 3 come from PCRE2, 4 and 5 are npos.
    for (std::size_t i = 0; i < 2 * (capture_count_ + 1); ++i) {
      captures->offsets_[i] = i < 2 * static_cast<std::size_t>(result) && vector[i] != PCRE2_UNSET
                                  ? vector[i]
                                  : Captures::npos;
    }
  }
  return true;
}

}  // namespace common
