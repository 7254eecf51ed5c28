// Micro-benchmarks of the hot paths: line classification (ASCII and non-ASCII
// lines, those the byte forms of the patterns decide and those left to the
// full Unicode patterns), UTF-8 validation, line splitting, and the LODAS
// section split, record descriptions and record sort key. Inputs are built
// here, the same on every run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/formats/agenda/patterns.hpp"
#include "common/formats/datev_lodas/descriptions.hpp"
#include "common/formats/datev_lodas/reading_settings.hpp"
#include "common/formats/datev_lodas/sections.hpp"
#include "common/formats/datev_lodas/undescribed_rows.hpp"
#include "common/text.hpp"

namespace {

using common::formats::agenda::AgendaLine;

// Data lines as the exports hold them, with umlauts in the first fields or
// none at all, plus a title line and a line that is neither.
const std::vector<std::string> kAsciiLines = {
    "431056;Krankheit;24.12.2022;4,00;1,0;Kostenstelle Frau Vertretung erforderlich",
    "333059;Urlaub;09.12.2022;8,50;1,0;durch Vorjahr Vertretung",
    "533735;Mutterschutz;17.12.2022;8,00;1,0;Frau erforderlich Freitag vor",
    "785430;Fortbildung;02.12.2022;8,00;1,0;",
    "241979;Kinderkrankentage;16.12.2022;8,00;0,5;halber Tag nachgereicht Schulung extern",
    "Personalnummer;Abwesenheitsgrund;Datum;Stunden;Tage;Bemerkung",
    "Summe;;;;",
};
const std::vector<std::string> kNonAsciiLines = {
    "48501;Überstundenabbau;08.12.2022;7,50;1,0;Feiertag Freitag intern wegen Kürzung",
    "431056;Arbeitsunfähigkeit;24.12.2022;4,00;1,0;Rückkehr Weiß Kostenstelle",
    "333059;Schöffendienst;09.12.2022;8,50;1,0;durch Vorjahr Kürzung Vertretung",
    "533735;Ärztliche_Untersuchung;17.12.2022;8,00;1,0;Rücksprache erforderlich",
    "785430;Urlaub;02.12.2022;8,00;1,0;Rückkehr am Montag, genehmigt durch Frau Müller",
    "Personalnummer;Abwesenheitsgrund;Datum;Stunden;Größe;Bemerkung",
    "Personal-Nr;Datum;Grund;Stunden;Tage",
};

// Umlauts and "ß" in the first fields of every line: the byte forms of the
// patterns decide each one on its Latin-1 letters.
const std::vector<std::string> kUmlautLines = {
    "48501;Überstundenabbau;08.12.2022;7,50;1,0;Feiertag",
    "431056;Arbeitsunfähigkeit;24.12.2022;4,00;1,0;Rückkehr Weiß",
    "333059;Schöffendienst;09.12.2022;Müller;1,0;",
    "533735;Ärztliche_Untersuchung;17.12.2022;8,00;1,0;Rücksprache erforderlich",
    "Personalnummer;Abwesenheitsgrund;Straße;Größe;Bemerkung",
    "Pers_Nr;Grund_Überstunden;Datum;Stunden;Tage",
};
// Lines the byte forms leave to the full Unicode patterns: letters beyond
// Latin-1 or a decomposed umlaut where they decide, and non-ASCII lines that
// are neither, which both full patterns reject.
const std::vector<std::string> kFullPatternLines = {
    "48501;Łukasz_Überstunden;08.12.2022;7,50;1,0;",
    "431056;Dvořák;24.12.2022;4,00;1,0;Rückkehr",
    "333059;Yılmaz;09.12.2022;8,50;1,0;",
    "533735;Mu\u0308ller;17.12.2022;8,00;1,0;",
    "Personalnummer;Abwesenheitsgrund;Straße;Größe;Łódź",
    "Pers-Nr;Größe;Datum;Stunden;Tage",
    "Summe;Überstunden;;;",
};

// About 1 MiB of an export: every line of both sets, over and over, CR LF.
std::string export_text() {
  std::string text;
  while (text.size() < (1 << 20)) {
    for (const auto* lines : {&kAsciiLines, &kNonAsciiLines}) {
      for (const std::string& line : *lines)
        text.append(line).append("\r\n");
    }
  }
  return text;
}

void classify(benchmark::State& state, const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      benchmark::DoNotOptimize(AgendaLine::classify(line));
      bytes += line.size();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ClassifyAsciiLines(benchmark::State& state) {
  classify(state, kAsciiLines);
}
BENCHMARK(BM_ClassifyAsciiLines);

void BM_ClassifyNonAsciiLines(benchmark::State& state) {
  classify(state, kNonAsciiLines);
}
BENCHMARK(BM_ClassifyNonAsciiLines);

void BM_ClassifyUmlautLines(benchmark::State& state) {
  classify(state, kUmlautLines);
}
BENCHMARK(BM_ClassifyUmlautLines);

void BM_ClassifyFullPatternLines(benchmark::State& state) {
  classify(state, kFullPatternLines);
}
BENCHMARK(BM_ClassifyFullPatternLines);

void BM_ValidateUtf8(benchmark::State& state) {
  const std::string text = export_text();
  for (auto _ : state)
    benchmark::DoNotOptimize(common::text::is_valid_utf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateUtf8);

void split_lines(benchmark::State& state, const std::string& text, common::text::LineEnd rule) {
  for (auto _ : state) {
    std::size_t lines = 0;
    common::text::for_each_line(text, rule, [&](std::string_view line) {
      benchmark::DoNotOptimize(line);
      ++lines;
    });
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SplitLines(benchmark::State& state) {
  split_lines(state, export_text(), common::text::LineEnd::LfDroppingOneCr);
}
BENCHMARK(BM_SplitLines);

// Agenda's rule, where a lone CR ends a line too: on CR LF lines it looks for
// CR and LF each once per line.
void BM_SplitLinesAtAnyEnd(benchmark::State& state) {
  split_lines(state, export_text(), common::text::LineEnd::AnyEnd);
}
BENCHMARK(BM_SplitLinesAtAnyEnd);

// The same lines ended by LF alone, which is searched once for CR in all.
void BM_SplitLfLinesAtAnyEnd(benchmark::State& state) {
  std::string text = export_text();
  std::erase(text, '\r');
  split_lines(state, text, common::text::LineEnd::AnyEnd);
}
BENCHMARK(BM_SplitLfLinesAtAnyEnd);

// A LODAS file of about 64 KiB: a header section, 30 record descriptions and
// three blocks of movement data, in Windows-1252 with CR LF.
std::string lodas_file() {
  std::string text =
      "[Allgemein]\r\nZiel=LODAS\r\nVersion_SST=1.0\r\nBeraterNr=4711\r\nMandantenNr=00815\r\n"
      "Feldtrennzeichen=;\r\nZahlenkomma=,\r\n\r\n* \xDC"
      "bergabe f\xFCr 11/2023\r\n[Satzbeschreibung]\r\n";
  for (int key = 30; key > 0; --key) {
    if (key % 4 == 0) text += "* Satzart " + std::to_string(key) + ": K\xFCrzung\r\n";
    text += std::to_string(key) +
            ";u_lod_bwd_buchung_standard;abrechnung_zeitraum#bwd;bs_nr#bwd;pnr#bwd;\r\n";
  }
  for (int block = 0; block < 3; ++block) {
    text += "\r\n[Bewegungsdaten]\r\n";
    for (int line = 0; line < 300; ++line) {
      text += std::to_string(line % 30 + 1) + ";01/11/2023;1;" + std::to_string(line * 7) +
              ",50;1000;" + std::to_string(10000 + line) +
              ";'R\xFC"
              "ckkehr'\r\n";
    }
  }
  return text;
}

void BM_ExtractSections(benchmark::State& state) {
  const std::string file = lodas_file();
  for (auto _ : state)
    benchmark::DoNotOptimize(common::formats::datev_lodas::extract_sections(file));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ExtractSections);

// A LODAS file of 80,000 record descriptions keyed by table names of 20
// bytes, and a row of movement data for each, as a file that describes its
// records by name rather than by number.
std::string many_descriptions_file() {
  std::string text = "[Allgemein]\r\nBeraterNr=4711\r\nMandantenNr=00815\r\n[Satzbeschreibung]\r\n";
  for (int key = 0; key < 80'000; ++key)
    text += fmt::format("u_lod_tabelle_{:06};abrechnung_zeitraum#bwd;pnr#bwd;\r\n", key);
  text += "[Bewegungsdaten]\r\n";
  for (int key = 0; key < 80'000; ++key)
    text += fmt::format("u_lod_tabelle_{:06};01/11/2023;{}\r\n", key, 10000 + key);
  return text;
}

// What reading a file does with its record descriptions: the file's own
// index of them, the look-up of every row's record, and the check and
// addition against the group (here a group whose first file it is).
void describe_records(benchmark::State& state, const std::string& text) {
  using namespace common::formats::datev_lodas;
  const ParsedFile file{extract_sections(text)};
  for (auto _ : state) {
    const FileDescriptions described = file_descriptions(file);
    benchmark::DoNotOptimize(undescribed_rows(file, described, ";", "*", 10));
    GroupDescriptions group;
    group.add(described);
    benchmark::DoNotOptimize(group.differing(described));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DescribeRecords(benchmark::State& state) {
  describe_records(state, lodas_file());
}
BENCHMARK(BM_DescribeRecords);

void BM_DescribeManyNamedRecords(benchmark::State& state) {
  describe_records(state, many_descriptions_file());
}
BENCHMARK(BM_DescribeManyNamedRecords)->Unit(benchmark::kMillisecond);

// All that reading an ordinary file does with its bytes once they are in
// memory: its sections, its reading settings and its records.
void BM_ReadLodasFile(benchmark::State& state) {
  using namespace common::formats::datev_lodas;
  const std::string text = lodas_file();
  for (auto _ : state) {
    const ParsedFile file{extract_sections(text)};
    const ReadingSettings settings(file);
    const RowSettings rows = settings.rows();
    const FileDescriptions described = file_descriptions(file);
    benchmark::DoNotOptimize(
        undescribed_rows(file, described, rows.separator, rows.comment_mark, 10));
    GroupDescriptions group;
    group.add(described);
    benchmark::DoNotOptimize(group.differing(described));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLodasFile);

void BM_RecordSortKey(benchmark::State& state) {
  const std::vector<std::string> keys = {"10",    "+0042", " 7 ", "99",  "18446744073709551615",
                                         "u_lod", "",      "-1",  "3.5", "12345678901234567890"};
  for (auto _ : state) {
    for (const std::string& key : keys)
      benchmark::DoNotOptimize(common::formats::datev_lodas::record_sort_key(key));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_RecordSortKey);

}  // namespace

BENCHMARK_MAIN();
