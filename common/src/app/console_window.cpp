/*
 * Keeps the console window of a double-clicked program open after the run until Enter is pressed,
 * showing how the run ended.
 */
#include "common/app/console_window.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace common::console_window {

bool waits(const platform::ConsoleStart& start) {
  // A shell sharing the console would make the count at least 2, and redirected input has nobody
  // to press Enter.
  return start.attached_processes == 1 && start.parent_is_explorer && start.input_is_console;
}

std::string closing_words(int exit_status, std::size_t warnings) {
  std::string sentence;
  // Failure outranks warnings: status 1 with 3 warnings gives only the failure sentence.
  if (exit_status != 0) {
    sentence = "The run failed: see the message above.";
  } else if (warnings == 0) {
    sentence = "The run went well.";
  } else {
    sentence =
        fmt::format("The run went well, but with {} {}: read log.txt before you import the files.",
                    warnings, warnings == 1 ? "warning" : "warnings");
  }
  return fmt::format("\n{}\nPress Enter to close this window.", sentence);
}

void hold_open_if_double_clicked(int exit_status) {
  if (!waits(platform::console_start())) return;
  platform::wait_for_enter(closing_words(exit_status, log::warnings_logged()));
}

}  // namespace common::console_window
