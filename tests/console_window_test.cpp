// Whether a run holds its console window open, and what it says then. The
// decision is a table over the facts the platform gathers; wine cannot start
// a program the way Explorer does, so the facts of a real double-click are
// tested here, at the boundary, on every system.
#include "common/app/console_window.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::platform::ConsoleStart;
namespace console_window = common::console_window;

TEST(ConsoleWindow, WaitsOnlyForAConsoleThatExplorerOpenedForThisRunAlone) {
  for (const std::size_t attached : {0u, 1u, 2u, 5u}) {
    for (const bool explorer : {false, true}) {
      for (const bool input_is_console : {false, true}) {
        const ConsoleStart start{.attached_processes = attached,
                                 .parent_is_explorer = explorer,
                                 .input_is_console = input_is_console};
        SCOPED_TRACE(testing::Message() << "attached " << attached << ", explorer " << explorer
                                        << ", input is the console " << input_is_console);
        // A double-click: a console of its own, Explorer, input from it.
        // A prompt or PowerShell shares its console; a scheduled task or
        // a service has another parent; a pipe or file is no console.
        EXPECT_EQ(console_window::waits(start), attached == 1 && explorer && input_is_console);
      }
    }
  }
}

TEST(ConsoleWindow, NoFactsOfItsOwnNeverWait) {
  EXPECT_FALSE(console_window::waits(ConsoleStart{}));
}

TEST(ConsoleWindow, ClosingWordsSayHowTheRunEnded) {
  struct Case {
    int exit_status;
    std::size_t warnings;
    std::string words;
  };
  const Case cases[] = {
      {0, 0, "\nThe run went well.\nPress Enter to close this window."},
      {0, 1,
       "\nThe run went well, but with 1 warning: read log.txt before you import the files.\n"
       "Press Enter to close this window."},
      {0, 12,
       "\nThe run went well, but with 12 warnings: read log.txt before you import the files.\n"
       "Press Enter to close this window."},
      // A failed run's report stands above, whatever it logged before.
      {1, 0, "\nThe run failed: see the message above.\nPress Enter to close this window."},
      {1, 3, "\nThe run failed: see the message above.\nPress Enter to close this window."},
      // A usage error (a file dropped on the program) and an internal error.
      {2, 0, "\nThe run failed: see the message above.\nPress Enter to close this window."},
      {101, 0, "\nThe run failed: see the message above.\nPress Enter to close this window."},
  };
  for (const auto& [exit_status, warnings, words] : cases) {
    SCOPED_TRACE(testing::Message() << "status " << exit_status << ", " << warnings << " warnings");
    EXPECT_EQ(console_window::closing_words(exit_status, warnings), words);
  }
}

}  // namespace
