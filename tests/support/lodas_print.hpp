// Readable failure output for the LODAS file model in a test: its byte
// strings in their diagnostic form. Found by GoogleTest beside the types.
#pragma once

#include <ostream>

#include "common/formats/datev_lodas/sections.hpp"

namespace common::formats::datev_lodas {

void PrintTo(const Satzbeschreibung& record, std::ostream* out);
void PrintTo(const Raw& section, std::ostream* out);
void PrintTo(const RecordDescriptions& section, std::ostream* out);

}  // namespace common::formats::datev_lodas
