// velmar_converter_agenda: merges the absence-data exports found in and below
// the working directory (or the folder given) into one Agenda import file per client and period.
#include "common/app/entry.hpp"
#include "common/formats/agenda/converter.hpp"

namespace velmar_converter_agenda {

common::EntryResult main(common::platform::Platform& platform) {
  return common::run_conversion<common::formats::agenda::Agenda>(
      platform, "velmar_converter_agenda", "Agenda");
}

}  // namespace velmar_converter_agenda

int main(int argc, char** argv) {
  constexpr common::Tool tool{
      .name = "velmar_converter_agenda",
      .summary =
          "Reads the absence-data exports (Fehlzeiten_..._MM_YYYY.csv, UTF-8) in and below\n"
          "FOLDER and writes one Agenda import file per client number and period\n"
          "(Fehlzeiten_Zusammenfassung_..._MM_YYYY.csv) into FOLDER, with log.txt, the\n"
          "log of the run.\n"
          "\n"};
  return common::run_process(tool, argc, argv, velmar_converter_agenda::main);
}
