#include "common/formats/records.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>

#include "common/siphash.hpp"
#include "common/text.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELMAR_AES_HASH 1
#endif

namespace common::formats {

namespace {

__extension__ typedef unsigned __int128 Product;

// The high and low halves of a 64 x 64-bit product, folded.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  const Product product = static_cast<Product>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t load64(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

constexpr std::uint64_t kOdd0 = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kOdd1 = 0xC2B2AE3D27D4EB4FULL;

// A keyed multiply-and-fold hash, 16 bytes a step.
std::uint32_t folded_hash(std::string_view record, const std::uint64_t (&keys)[4]) {
  const char* bytes = record.data();
  std::size_t left = record.size();
  std::uint64_t state = keys[0] ^ (record.size() * kOdd0);
  while (left > 16) {
    state = fold(load64(bytes) ^ keys[1], load64(bytes + 8) ^ state);
    bytes += 16;
    left -= 16;
  }
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (left >= 8) {
    a = load64(bytes);
    b = load64(bytes + left - 8);
  } else if (left > 0) {
    std::memcpy(&a, bytes, left);
  }
  state = fold(a ^ keys[2] ^ kOdd1, b ^ state);
  return static_cast<std::uint32_t>(fold(state ^ keys[3], kOdd0) >> 32);
}

#ifdef VELMAR_AES_HASH

// Whether the processor has the AES instructions; asked once.
bool has_aes() {
  static const bool aes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
  return aes;
}

// Each 16 bytes through two AES rounds of their own, under a key of their
// place in the record, and the results added up (by XOR) and mixed by two
// rounds more. The blocks do not wait for one another, as a chain of rounds
// would (a round waits some cycles for the one before): a record of 80
// bytes is hashed in the time of six rounds rather than of eleven. The keys
// are the process's own and differ by place, so blocks cannot be swapped,
// and no file can be written to crowd one slot.
[[gnu::target("aes,sse4.1")]] inline __m128i block_round(__m128i block, __m128i place_key,
                                                         __m128i key) {
  return _mm_aesenc_si128(_mm_aesenc_si128(_mm_xor_si128(block, place_key), key), place_key);
}

[[gnu::target("aes,sse4.1")]] std::uint32_t aes_hash(std::string_view record,
                                                     const std::uint64_t (&keys)[4]) {
  // keys[0] and keys[1] as the low and high half of the first key, as the
  // processor lays them out.
  const __m128i key0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys));
  const __m128i key1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 2));
  __m128i sum = _mm_xor_si128(key1, _mm_cvtsi64_si128(static_cast<long long>(record.size())));
  // The key of each place: key0, then key0 + key1, key0 + 2 key1, and so on,
  // in each 64-bit half.
  __m128i place_key = key0;
  const char* bytes = record.data();
  std::size_t left = record.size();
  while (left > 16) {
    sum = _mm_xor_si128(sum, block_round(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)),
                                         place_key, key1));
    place_key = _mm_add_epi64(place_key, key1);
    bytes += 16;
    left -= 16;
  }
  __m128i last;
  if (record.size() >= 16) {
    // The last 16 bytes, overlapping the block before: the length is in the
    // sum already.
    last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(record.data() + record.size() - 16));
  } else {
    alignas(16) char tail[16] = {};
    if (left > 0) std::memcpy(tail, bytes, left);
    last = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
  }
  sum = _mm_xor_si128(sum, block_round(last, place_key, key1));
  const __m128i state = _mm_aesenc_si128(_mm_aesenc_si128(sum, key0), key1);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(state)) ^
         static_cast<std::uint32_t>(_mm_extract_epi32(state, 2));
}

#endif

// A table grows, to twice its slots, before it is fuller than this many
// quarters.
constexpr std::size_t kMaxLoadQuarters = 3;
constexpr std::size_t kFirstSlots = 32;
// A table of more records cannot be held in memory beside its files anyway,
// and would need more than 2^32 slots.
constexpr std::uint32_t kMaxRecords = std::uint32_t{3} << 30;
// A table's filter holds at least this many bits per record (up to four
// times as many), and three of them in one word for each: about one record
// in a thousand that no earlier file held is looked for among the table's
// records all the same (1,937 of 1.9 million in the bench corpus).
constexpr std::size_t kFilterBitsPerRecord = 24;
constexpr std::size_t kFirstFilterWords = 16;
// A table gets its index once its searches have read this many times its
// records: when it holds records read again, not just filter misses.
constexpr std::size_t kSearchesBeforeIndex = 4;
// The filter or tags fetched ahead when a file begins to take records into
// a table.
constexpr std::size_t kPrefetchedBytes = 16 * 1024;
constexpr std::size_t kCacheLine = 64;

// A record's home in a table of `size` slots (at most 2^32): its hash
// scaled to the table.
std::size_t home(std::uint32_t hash, std::size_t size) {
  return static_cast<std::size_t>((std::uint64_t{hash} * size) >> 32);
}
std::size_t next_slot(std::size_t index, std::size_t size) {
  return index + 1 == size ? 0 : index + 1;
}
// How far `index` lies past `from`, going round the table.
std::size_t distance(std::size_t from, std::size_t index, std::size_t size) {
  return index >= from ? index - from : index + size - from;
}

// The tag of a record's slot: the hash's low byte, which its home does not
// use, and never 0, which marks an empty slot.
constexpr std::uint8_t tag_of(std::uint32_t hash) {
  const auto tag = static_cast<std::uint8_t>(hash);
  return tag == 0 ? 1 : tag;
}

// The word of a record's filter for its hash, in a filter of
// 2^(32 - shift) words, and the three bits of it that the record sets. One
// word per record (a blocked filter) costs one cache line, where three words
// would cost three.
struct FilterBits {
  std::uint32_t word;
  std::uint64_t mask;
};
// One bit of a word, looked up: a shift by a count in a register takes
// several instructions of its own.
constexpr auto kBits = [] {
  std::array<std::uint64_t, 64> bits{};
  for (std::size_t at = 0; at < bits.size(); ++at)
    bits[at] = std::uint64_t{1} << at;
  return bits;
}();
FilterBits filter_bits(std::uint32_t hash, unsigned shift) {
  // The word from all of the hash's bits, the bits from its low ones.
  return {(hash * 0x9E3779B1U) >> shift,
          kBits[hash % 64] | kBits[(hash >> 6) % 64] | kBits[(hash >> 12) % 64]};
}

constexpr std::uint64_t copies_key(std::uint32_t table, std::uint32_t record) {
  return (std::uint64_t{table} << 32) | record;
}

}  // namespace

Records::Entry* Records::EntryMemory::take(int size_class) {
  auto& free = free_[size_class];
  if (!free.empty()) {
    Entry* chunk = free.back();
    free.pop_back();
    return chunk;
  }
  const std::size_t bytes = sizeof(Entry) * (kFirstChunk << size_class);
  if (blocks_.empty() || used_ + bytes > platform::PageMemory::kLargePageSize) {
    blocks_.push_back(platform::PageMemory::allocate(platform::PageMemory::kLargePageSize));
    used_ = 0;
  }
  auto* chunk = reinterpret_cast<Entry*>(blocks_.back().data() + used_);
  used_ += bytes;
  return chunk;
}

void Records::Entries::grow_first(EntryMemory& memory) {
  if (chunks_.empty()) {
    chunks_.push_back(memory.take(0));
    first_class_ = 0;
    return;
  }
  Entry* grown = memory.take(first_class_ + 1);
  std::copy_n(chunks_[0], size_, grown);
  memory.give_back(chunks_[0], first_class_);
  chunks_[0] = grown;
  ++first_class_;
}

Records::Records() {
  const auto first = detail::next_hash_keys();
  const auto second = detail::next_hash_keys();
  keys_[0] = first.first;
  keys_[1] = first.second;
  keys_[2] = second.first;
  keys_[3] = second.second ^ kOdd1;
#ifdef VELMAR_AES_HASH
  aes_ = has_aes();
#endif
}

inline std::uint32_t Records::hash(std::string_view record) const {
  // It is taken for every line of every file, and only has to spread the
  // lines of a group over its slots (equal bytes decide, never the hash).
  // The keys are the run's own, so no file can be written to crowd one slot.
#ifdef VELMAR_AES_HASH
  if (aes_) return aes_hash(record, keys_);
#endif
  return folded_hash(record, keys_);
}

inline std::size_t Records::probe(const Table& table, std::string_view record,
                                  std::uint32_t record_hash) {
  const std::size_t size = table.tags.size();
  const std::uint8_t tag = tag_of(record_hash);
  for (std::size_t index = home(record_hash, size);; index = next_slot(index, size)) {
    const std::uint8_t slot_tag = table.tags[index];
    if (slot_tag == 0) return index;
    if (slot_tag != tag) continue;
    const Entry& entry = table.entries[table.slots[index]];
    if (entry.hash == record_hash && entry.size == record.size() &&
        std::memcmp(entry.data, record.data(), record.size()) == 0) {
      return index;
    }
  }
}

inline void Records::insert(Table& table, std::string_view record, std::uint32_t record_hash,
                            std::size_t slot) {
  if ((std::size_t{table.entries.size()} + 1) * 4 > table.tags.size() * kMaxLoadQuarters)
      [[unlikely]] {
    make_room(table);
    slot = probe(table, record, record_hash);
  }
  append(table, record, record_hash);
  table.tags[slot] = tag_of(record_hash);
  table.slots[slot] = table.entries.size() - 1;
}

void Records::begin_file() {
  // A file left open was never committed.
  if (!touched_.empty()) roll_back_file();
  file_ = static_cast<FileNumber>(path_spans_.size());
  reset_file();
}

void Records::reset_file() {
  touched_.clear();
  records_ = 0;
  merged_ = 0;
  named_.clear();
  more_ = 0;
  first_read_earlier_.reset();
  file_copies_.clear();
  repeated_.clear();
}

void Records::touch(std::uint32_t id) {
  // The table the file took its last record into stands last: a file's
  // records mostly go to one table, or a few in turn.
  for (Touched& touched : touched_) {
    if (touched.table == id) {
      std::swap(touched, touched_.back());
      return;
    }
  }
  if (id >= tables_.size()) tables_.resize(id + 1);
  const Table& table = tables_[id];
  touched_.push_back({id, table.entries.size()});
  // The table's filter (or its index's tags) is fetched while its first
  // records are hashed: a file of another table mostly came between, so it
  // is not cached. Without this a run of the bench corpus takes 40 ms more.
  const auto* ahead = table.indexed() ? static_cast<const void*>(table.tags.data())
                                      : static_cast<const void*>(table.filter.data());
  const std::size_t bytes =
      std::min(table.indexed() ? table.tags.size() : table.filter.size() * sizeof(std::uint64_t),
               kPrefetchedBytes);
  for (std::size_t at = 0; at < bytes; at += kCacheLine)
    __builtin_prefetch(static_cast<const char*>(ahead) + at);
}

bool Records::take(std::uint32_t id, std::string_view record, std::size_t line) {
  // The path of a record new to its table is kept short: it is that of
  // nearly every record.
  if (touched_.empty() || touched_.back().table != id) [[unlikely]] {
    touch(id);
  }
  Table& table = tables_[id];
  ++records_;
  const std::uint32_t record_hash = hash(record);
  if (!table.indexed()) {
    if (!table.filter.empty()) [[likely]] {
      const FilterBits bits = filter_bits(record_hash, table.filter_shift);
      std::uint64_t& word = table.filter[bits.word];
      if ((word & bits.mask) != bits.mask &&
          (std::size_t{table.entries.size()} + 1) * kFilterBitsPerRecord <=
              table.filter.size() * 64) [[likely]] {
        // New to the table, which has room: the path of nearly every record.
        append(table, record, record_hash);
        word |= bits.mask;
        ++merged_;
        return true;
      }
    }
    if (may_hold(table, record_hash)) {
      if (const auto found = search(table, record, record_hash)) {
        return take_found(id, *found, record, line);
      }
      if (table.indexed()) {
        insert(table, record, record_hash, probe(table, record, record_hash));
        ++merged_;
        return true;
      }
    }
    add(table, record, record_hash);
    ++merged_;
    return true;
  }
  const std::size_t slot = probe(table, record, record_hash);
  if (table.tags[slot] == 0) [[likely]] {
    insert(table, record, record_hash, slot);
    ++merged_;
    return true;
  }
  return take_found(id, table.slots[slot], record, line);
}

inline bool Records::may_hold(const Table& table, std::uint32_t record_hash) {
  if (table.filter.empty()) return false;
  const FilterBits bits = filter_bits(record_hash, table.filter_shift);
  return (table.filter[bits.word] & bits.mask) == bits.mask;
}

inline void Records::append(Table& table, std::string_view record, std::uint32_t record_hash) {
  // A record longer than 4 GiB cannot be held in memory beside its file
  // anyway; its length would not fit its entry.
  if (record.size() > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
    throw std::length_error("a record longer than 4 GiB");
  }
  table.entries.push_back({record.data(), static_cast<std::uint32_t>(record.size()), record_hash},
                          entry_memory_);
}

void Records::add(Table& table, std::string_view record, std::uint32_t record_hash) {
  if ((std::size_t{table.entries.size()} + 1) * kFilterBitsPerRecord > table.filter.size() * 64) {
    grow_filter(table);
  }
  append(table, record, record_hash);
  set_filter_bits(table, record_hash);
}

inline void Records::set_filter_bits(Table& table, std::uint32_t record_hash) {
  const FilterBits bits = filter_bits(record_hash, table.filter_shift);
  table.filter[bits.word] |= bits.mask;
}

void Records::grow_filter(Table& table) {
  if (table.entries.size() >= kMaxRecords) throw std::length_error("too many records in one table");
  // Four times the bits: a filter is set anew from every record, and a
  // quarter of the records (against half) is set again this way.
  const std::size_t words = std::max(kFirstFilterWords, table.filter.size() * 4);
  table.filter.assign(words, 0);
  table.filter_shift = static_cast<unsigned>(32 - std::countr_zero(words));
  table.entries.find_if([&](const Entry& entry) {
    set_filter_bits(table, entry.hash);
    return false;
  });
}

std::optional<std::uint32_t> Records::search(Table& table, std::string_view record,
                                             std::uint32_t record_hash) {
  // Searching all records is cheap while the filter's misses are all that
  // come: a few per table. A table that holds records read again gets its
  // index, and is searched through it from then on.
  table.searched += table.entries.size();
  if (table.searched > kSearchesBeforeIndex * std::size_t{table.entries.size()}) {
    build_index(table);
    const std::size_t slot = probe(table, record, record_hash);
    if (table.tags[slot] == 0) return std::nullopt;
    return table.slots[slot];
  }
  return table.entries.find_if([&](const Entry& entry) {
    return entry.hash == record_hash && entry.size == record.size() &&
           std::memcmp(entry.data, record.data(), record.size()) == 0;
  });
}

void Records::build_index(Table& table) {
  std::size_t size = kFirstSlots;
  while ((std::size_t{table.entries.size()} + 1) * 4 > size * kMaxLoadQuarters)
    size *= 2;
  place_all(table, size);
  table.filter = {};
}

bool Records::take_found(std::uint32_t id, std::uint32_t found, std::string_view record,
                         std::size_t line) {
  Table& table = tables_[id];
  if (found >= touched_.back().first_new) {
    // A later copy within the file that brought the record: the exporting
    // program wrote them all, and all are paid.
    repeated_.push_back(copies_key(id, found));
    ++merged_;
    return true;
  }
  std::uint32_t& copies = file_copies_[copies_key(id, found)];
  if (++copies > held_copies(copies_key(id, found))) {
    ++merged_;
    return true;
  }
  const FileNumber first = file_of(table, found);
  if (records_ == 1) first_read_earlier_ = first;
  if (named_.size() < kMaxNamed) {
    named_.push_back({line, text::quote_line(record), first});
  } else {
    ++more_;
  }
  return false;
}

std::uint32_t Records::held_copies(std::uint64_t key) const {
  const auto counted = copies_.find(key);
  return counted == copies_.end() ? 1 : counted->second;
}

void Records::commit_file(const std::filesystem::path& path) {
  for (const auto& [key, copies] : file_copies_) {
    if (copies > held_copies(key)) copies_[key] = copies;
  }
  // The file's own records it holds more than once: as often as it does.
  std::ranges::sort(repeated_);
  for (std::size_t at = 0; at < repeated_.size();) {
    std::size_t end = at + 1;
    while (end < repeated_.size() && repeated_[end] == repeated_[at])
      ++end;
    copies_[repeated_[at]] = static_cast<std::uint32_t>(end - at + 1);
    at = end;
  }
  for (const Touched& touched : touched_) {
    Table& table = tables_[touched.table];
    if (table.entries.size() > touched.first_new) {
      table.files.emplace_back(touched.first_new, file_);
    }
  }
  const NativeString& native = path.native();
  path_spans_.push_back({paths_.size(), native.size()});
  paths_ += native;
  reset_file();
}

void Records::roll_back_file() {
  for (const Touched& touched : touched_) {
    Table& table = tables_[touched.table];
    while (table.entries.size() > touched.first_new)
      erase_last(table);
  }
  reset_file();
}

std::filesystem::path Records::path_of(FileNumber file) const {
  const PathSpan& span = path_spans_.at(file);
  return std::filesystem::path(paths_.substr(span.begin, span.length));
}

Records::FileNumber Records::file_of(const Table& table, std::uint32_t record) const {
  // The last file whose first record is at or before this one.
  const auto after = std::ranges::upper_bound(table.files, record, {},
                                              [](const auto& file) { return file.first; });
  return std::prev(after)->second;
}

void Records::make_room(Table& table) {
  if (table.entries.size() >= kMaxRecords) throw std::length_error("too many records in one table");
  grow(table);
}

void Records::grow(Table& table) {
  place_all(table, table.tags.size() * 2);
}

void Records::place_all(Table& table, std::size_t size) {
  table.tags.assign(size, 0);
  // Left unset: a slot is read only where its tag is set.
  table.slots = std::make_unique_for_overwrite<std::uint32_t[]>(size);
  for (std::uint32_t index = 0; index < table.entries.size(); ++index)
    place(table, index);
}

void Records::place(Table& table, std::uint32_t index) {
  const std::size_t size = table.tags.size();
  const std::uint32_t record_hash = table.entries[index].hash;
  std::size_t slot = home(record_hash, size);
  while (table.tags[slot] != 0)
    slot = next_slot(slot, size);
  table.tags[slot] = tag_of(record_hash);
  table.slots[slot] = index;
}

void Records::erase_last(Table& table) {
  // A filter keeps the record's bits: they only make a search more likely.
  if (!table.indexed()) {
    table.entries.pop_back(entry_memory_);
    return;
  }
  const std::uint32_t last = table.entries.size() - 1;
  const std::size_t size = table.tags.size();
  std::size_t index = home(table.entries[last].hash, size);
  while (table.tags[index] == 0 || table.slots[index] != last)
    index = next_slot(index, size);
  // Backward shift: each later slot of the run whose home does not lie
  // between the emptied slot and itself moves up, so no search stops short.
  for (std::size_t next = next_slot(index, size); table.tags[next] != 0;
       next = next_slot(next, size)) {
    const std::uint32_t candidate = table.slots[next];
    const std::size_t candidate_home = home(table.entries[candidate].hash, size);
    if (distance(candidate_home, next, size) >= distance(index, next, size)) {
      table.tags[index] = table.tags[next];
      table.slots[index] = candidate;
      index = next;
    }
  }
  table.tags[index] = 0;
  table.entries.pop_back(entry_memory_);
}

}  // namespace common::formats
