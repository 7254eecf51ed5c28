// The files of a walk alone, for the tests of a tree the walk can read whole.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <variant>

#include "common/io/walker.hpp"

namespace velmar::testing {

// The next file `walker` finds, or nothing at the end of the walk. Whatever
// the walk passes over fails the test, which expected a readable tree.
inline std::optional<common::io::FoundFile> next_file(common::io::Walker& walker) {
  while (auto step = walker.next()) {
    if (auto* file = std::get_if<common::io::FoundFile>(&*step)) return std::move(*file);
    const auto& unreadable = std::get<common::io::Unreadable>(*step);
    ADD_FAILURE() << "the walk passed over \"" << unreadable.path
                  << "\": " << unreadable.error.display();
  }
  return std::nullopt;
}

}  // namespace velmar::testing
