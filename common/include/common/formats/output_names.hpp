// Where every output file gets its name: the summary word that keeps outputs
// from being read back, the names of both formats' import files, the
// extension they take from the inputs and the temporary name each is written
// under first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::formats {

// The word every output name holds; no file whose name holds it, in any
// letter case, is read, so a run never reads the outputs of an earlier one.
inline constexpr std::string_view kSummaryWord = "Zusammenfassung";

// Whether `file_name` holds the summary word in any letter case (A to Z):
// an output name, or one that was an output's. On Windows a name that
// differs from an output's in letter case alone is that output, and a
// clerk's renamed copy ("zusammenfassung_4711_00815.txt") is one too.
bool is_output_name(std::string_view file_name);
// Whether `file_name` holds the summary word in other letters only, never as
// written: such a name is left out, but named in the log, as it is not one
// the tools write.
bool summary_word_in_other_letters(std::string_view file_name);

// "Fehlzeiten_Zusammenfassung_048274_11_2023.csv"
std::string agenda_output_name(std::string_view mandantennummer,
                               std::string_view abrechnungszeitraum, std::string_view extension);

// "Zusammenfassung_4711_00815.txt"
std::string lodas_output_name(std::string_view beraternummer, std::string_view mandantennummer,
                              std::string_view extension);

// The extension of a file name: the text after its last dot; nothing if the
// name has no dot or only a leading one. The outputs take the extension of
// the last input file accepted.
std::optional<std::string> extension_of(std::string_view file_name);

// The temporary file the output `name` is written to before it is renamed
// to its name: the name with its extension replaced by "tmp". It holds the
// summary word as the output does, and no run reads a name ending in ".tmp".
// It is never longer than the name (the extensions are "csv" and "txt"), so
// a name near the system's limit of 255 bytes still has one; and each output
// has its own, so that two runs in one folder, such as the two tools on a
// mixed folder, never write through each other's temporary file.
std::string temporary_output_name(std::string_view name);

}  // namespace common::formats
