// velmar_converter_agenda: merges the absence-data exports found in and below
// the working directory into one Agenda import file per client and period.
#include "common/entry.hpp"
#include "common/formats/agenda/converter.hpp"

namespace velmar_converter_agenda {

common::EntryResult main(common::platform::Platform& platform) {
  return common::run_conversion<common::formats::agenda::Agenda>(
      platform, "velmar_converter_agenda", "Agenda");
}

}  // namespace velmar_converter_agenda

int main() {
  return common::run_process("velmar_converter_agenda", velmar_converter_agenda::main);
}
