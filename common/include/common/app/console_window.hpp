// Module `common::console_window`: the console window Explorer opens for a
// double-clicked program, which closes the moment the program ends.
//
// A run in such a window would flash its warnings and its error report past
// unread, so the window is held open at the end, with a word on how the run
// went, until Enter is pressed. Only then: a run from a prompt, PowerShell, a
// batch file, a scheduled task or a service, or with standard input
// redirected, never waits, as nobody may be there to press a key. On Linux
// nothing ever waits. What is said goes to the console alone, never to the
// log.
#pragma once

#include <cstddef>
#include <string>

#include "common/platform/platform.hpp"

namespace common::console_window {

// Whether a run started as `start` says is held open at its end: its
// console has no other process attached, Explorer started it, and standard
// input is that console.
bool waits(const platform::ConsoleStart& start);

// What the held window shows for a run that ended with `exit_status` (0 for
// success) and logged `warnings` warnings: a blank line, one sentence on how
// it went and the prompt to press Enter.
std::string closing_words(int exit_status, std::size_t warnings);

// At the very end of the process, which ends with `exit_status`: holds the
// window open when `waits` says so for this process, else returns at once.
void hold_open_if_double_clicked(int exit_status);

}  // namespace common::console_window
