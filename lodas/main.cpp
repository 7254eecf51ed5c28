// velmar_converter_lodas: merges the DATEV LODAS files found in and below the
// working directory into one LODAS import file per Beraternummer and
// Mandantennummer.
#include "common/entry.hpp"
#include "common/formats/datev_lodas/converter.hpp"

namespace velmar_converter_lodas {

common::EntryResult main(common::platform::Platform& platform) {
  return common::run_conversion<common::formats::datev_lodas::DatevLodas>(
      platform, "velmar_converter_lodas", "LODAS");
}

}  // namespace velmar_converter_lodas

int main() {
  return common::run_process("velmar_converter_lodas", velmar_converter_lodas::main);
}
