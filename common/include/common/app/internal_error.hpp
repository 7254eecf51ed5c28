// An unexpected internal failure: a broken invariant that no caller can
// handle, such as a pattern engine failure. It is thrown, never returned; the
// process entry turns it into exit status 101 after the log is flushed.
#pragma once

#include <stdexcept>

namespace common {

class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace common
