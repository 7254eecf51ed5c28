// velmar_converter_lodas: merges the DATEV LODAS files found in and below the
// working directory into one LODAS import file per Beraternummer and
// Mandantennummer.
#include "common/app/entry.hpp"
#include "common/formats/datev_lodas/converter.hpp"

namespace velmar_converter_lodas {

common::EntryResult main(common::platform::Platform& platform) {
  return common::run_conversion<common::formats::datev_lodas::DatevLodas>(
      platform, "velmar_converter_lodas", "LODAS");
}

}  // namespace velmar_converter_lodas

int main(int argc, char** argv) {
  constexpr common::Tool tool{
      .name = "velmar_converter_lodas",
      .summary =
          "Reads the DATEV LODAS files (.csv and .txt) in and below FOLDER and writes one\n"
          "merged LODAS import file per Beraternummer and Mandantennummer\n"
          "(Zusammenfassung_..._....txt) into FOLDER, with log.txt, the log of the run.\n"
          "\n"};
  return common::run_process(tool, argc, argv, velmar_converter_lodas::main);
}
