// One compiled PCRE2 pattern, built once and shared read-only.
//
// `Regex` is the only place that talks to PCRE2. Patterns are fixed in the
// program, so a pattern that does not compile, or a match that fails for any
// reason other than "no match", is an internal failure (`InternalError`),
// never read as "not found". Matching is thread-safe: each thread uses match
// data of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

struct pcre2_real_code_8;

namespace common {

// Whether a subject still needs PCRE2's own UTF-8 check.
enum class UtfCheck {
  Check,           // the subject may be ill-formed; let PCRE2 check it
  AlreadyChecked,  // the caller validated the subject (or the pattern allows invalid UTF)
};

class Regex {
 public:
  // How a pattern reads its subjects: the meaning of a character, of "." and
  // of an ill-formed byte. Each is fixed when the pattern is built.
  enum class Mode {
    // UTF-8 text: a character is a code point, and "." takes any, line feed too.
    Utf8Text,
    // Raw bytes: a character is a byte, and "." takes any byte but a line feed.
    Bytes,
    // Bytes that are UTF-8 where well-formed: an ill-formed byte matches nothing,
    // not even "." or a negated class, and fails no match; "." takes no line feed.
    Utf8WhereValid,
  };

  // The byte offsets of a match and of its capture groups within the subject.
  class Captures {
   public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    std::size_t start(std::size_t group = 0) const { return offsets_[2 * group]; }
    std::size_t end(std::size_t group = 0) const { return offsets_[2 * group + 1]; }
    // The text of `group`, empty when the group did not take part.
    std::string_view group(std::size_t group) const;

    // At most this many groups, the whole match included: every pattern of
    // the program has few, and a match then allocates nothing.
    static constexpr std::size_t kMaxGroups = 16;

   private:
    friend class Regex;
    std::string_view subject_;
    std::array<std::size_t, 2 * kMaxGroups> offsets_{};
  };

  // Compiles `pattern` for `mode` and JIT-compiles it where the platform
  // can. Throws `InternalError` if the pattern is invalid.
  Regex(std::string_view pattern, Mode mode);
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // True when the pattern matches `subject` at or after `start`.
  bool is_match(std::string_view subject, UtfCheck check = UtfCheck::Check,
                std::size_t start = 0) const;
  // The leftmost match at or after `start`, with its groups.
  std::optional<Captures> find(std::string_view subject, UtfCheck check = UtfCheck::Check,
                               std::size_t start = 0) const;

 private:
  // Runs the match; returns false on "no match", throws on any failure.
  bool run(std::string_view subject, std::size_t start, UtfCheck check, Captures* captures) const;

  pcre2_real_code_8* code_ = nullptr;
  std::uint32_t capture_count_ = 0;
  bool jit_ = false;  // JIT-compiled: checked subjects take the direct JIT call
};

}  // namespace common
