// The records each group has merged in a run, so that a record read again
// is not merged again.
//
// Offices export a month twice (on the 25th and again on the 30th, the second
// export holding the first), or open an export in Excel and save it again
// (a byte-order mark, CR LF, no final line end): no byte-identical copy, but
// every record of it would be paid a second time. A record is one line of
// data, compared without its line end. Within a group, a file's k-th copy of
// a record is merged only if fewer than k copies of it came from earlier
// files of the group: the group keeps each record as often as the one file
// that holds it most often, whatever the order the files are read in, and
// copies within one file (which the exporting program wrote) are kept.
//
// The records are kept by reference: a view of the bytes the format stored,
// which must stay in place for the run. A record is called read earlier only
// when its bytes are equal to an earlier one's, never on a hash alone.
// Records are compared within a table: a group's (Agenda), or a group's
// sections of one name (LODAS, where the same bytes are another record in
// master data than in movement data). Each table is small enough to stay in
// the cache while its files are read.
//
// One file is open at a time: its records are looked at as they are read,
// and reach their tables for good when the driver commits the file; a file
// refused after all leaves nothing behind.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/platform/platform.hpp"

namespace common::formats {

class Records {
 public:
  // A file that the run took, numbered in the order they were taken.
  using FileNumber = std::uint32_t;

  // A record of the open file that is not merged.
  struct ReadEarlier {
    std::size_t line;    // its line in the file, from 1
    std::string quoted;  // its diagnostic form, cut at 1,000 bytes
    FileNumber first;    // the file that held it first
  };

  // The records named per file; the rest are counted.
  static constexpr std::size_t kMaxNamed = 10;

  Records();
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // Opens the next file; a file still open is dropped first.
  void begin_file();
  // Looks at the next record of the open file, one of table `id`'s: the
  // records that are compared with each other, those of a group (the
  // driver's `GroupId`, a new group's the one it would get) or of one kind
  // within a group (a LODAS group's section of one name), numbered by the
  // format. The file holds the record at `line`; `record` is its bytes
  // without the line end, stored where they stay for the run. Returns
  // whether it is merged.
  bool take(std::uint32_t id, std::string_view record, std::size_t line);

  // What the open file gave so far.
  std::size_t records() const { return records_; }
  std::size_t merged() const { return merged_; }
  // The first records that were not merged, in file order, and the count of
  // those after them.
  const std::vector<ReadEarlier>& named() const { return named_; }
  std::size_t more() const { return more_; }
  // The file that first held the open file's first record, when that record
  // was not merged.
  std::optional<FileNumber> first_record_read_earlier() const { return first_read_earlier_; }

  // The open file is taken, under `path`; its records count from now on.
  void commit_file(const std::filesystem::path& path);
  // The open file is dropped: its records are forgotten. Call before the
  // bytes they refer to are given back.
  void roll_back_file();

  // The path of a file taken earlier.
  std::filesystem::path path_of(FileNumber file) const;

 private:
  using NativeString = std::filesystem::path::string_type;

  // A record of a table: its bytes, their length and its hash.
  struct Entry {
    const char* data;
    std::uint32_t size;
    std::uint32_t hash;
  };
  // Where the tables' records stand: chunks of 16 to 256 records, cut from
  // blocks of large pages. A table's records are written to fresh memory as
  // they come, and in pages of 4 KiB nearly every chunk would cost a page
  // fault of its own. A chunk given back is given out again first.
  class EntryMemory {
   public:
    // The chunks of 16 << size_class records, for size_class 0 to 4.
    static constexpr int kClasses = 5;
    static constexpr std::uint32_t kFirstChunk = 16;

    EntryMemory() = default;
    EntryMemory(const EntryMemory&) = delete;
    EntryMemory& operator=(const EntryMemory&) = delete;

    Entry* take(int size_class);
    void give_back(Entry* chunk, int size_class) { free_[size_class].push_back(chunk); }

   private:
    std::vector<platform::PageMemory> blocks_;
    std::size_t used_ = 0;  // in the last block
    std::vector<Entry*> free_[kClasses];
  };
  // A table's records: the first `kChunk` in one chunk that grows to that
  // size, the rest in chunks of `kChunk` that never move, so that a large
  // table grows without copying (and reading) its records again.
  class Entries {
   public:
    static constexpr std::uint32_t kChunk = 256;

    // Its chunks are the memory's: a copy would share them.
    Entries() = default;
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;
    Entries(Entries&&) noexcept = default;
    Entries& operator=(Entries&&) noexcept = default;

    std::uint32_t size() const { return size_; }
    const Entry& operator[](std::uint32_t index) const {
      return chunks_[index / kChunk][index % kChunk];
    }
    void push_back(const Entry& entry, EntryMemory& memory) {
      if (size_ < kChunk) {
        if (size_ == (EntryMemory::kFirstChunk << first_class_) || chunks_.empty()) {
          grow_first(memory);
        }
      } else if (size_ % kChunk == 0) {
        chunks_.push_back(memory.take(EntryMemory::kClasses - 1));
      }
      chunks_.back()[size_ % kChunk] = entry;
      ++size_;
    }
    void pop_back(EntryMemory& memory) {
      --size_;
      if (size_ >= kChunk && size_ % kChunk == 0) {
        memory.give_back(chunks_.back(), EntryMemory::kClasses - 1);
        chunks_.pop_back();
      }
    }
    // Calls `visit` with each record, in order, until it returns true;
    // returns the index of that record.
    template <typename Visit>
    std::optional<std::uint32_t> find_if(Visit visit) const {
      for (std::uint32_t chunk = 0; chunk < chunks_.size(); ++chunk) {
        const std::uint32_t count = std::min(kChunk, size_ - kChunk * chunk);
        for (std::uint32_t index = 0; index < count; ++index) {
          if (visit(chunks_[chunk][index])) return kChunk * chunk + index;
        }
      }
      return std::nullopt;
    }

   private:
    // The first chunk, full or not yet taken, for one twice its size.
    void grow_first(EntryMemory& memory);

    std::vector<Entry*> chunks_;
    int first_class_ = 0;  // the size class of `chunks_[0]`
    std::uint32_t size_ = 0;
  };
  // One table: its records in the order they came, the file each run of
  // them came from, and a way to find a record among them.
  //
  // A table starts with a filter of a few bits per record (a Bloom filter):
  // a record whose bits are not all set is new, which is what nearly every
  // record is, and it is appended and sets its bits; nothing else is
  // written, and the filter is a tenth of the records' bytes. Only where the
  // bits are set are the records searched. A table whose records are read
  // again gets an index and drops its filter: slots over the records (open
  // addressing, linear probing, at most 75 % full), each a record's index
  // beside a tag of one byte from its hash (0: empty). A probe reads the
  // tags, a fifth of the slots' bytes; a record's index and bytes only when
  // its tag matches. A file of another group mostly came between, so what a
  // file first reads of its table is fetched ahead.
  struct Table {
    std::vector<std::uint64_t> filter;
    unsigned filter_shift = 0;  // 32 - log2 of its words
    // The records read by searches without the index.
    std::size_t searched = 0;
    std::vector<std::uint8_t> tags;
    // As many as `tags`, each set where its tag is.
    std::unique_ptr<std::uint32_t[]> slots;
    Entries entries;
    // The first record of each file that brought records, and the file.
    std::vector<std::pair<std::uint32_t, FileNumber>> files;

    bool indexed() const { return !tags.empty(); }
  };
  // A table the open file took records into, with the index of the first
  // record it added there.
  struct Touched {
    std::uint32_t table;
    std::uint32_t first_new;
  };
  struct PathSpan {
    std::size_t begin;
    std::size_t length;
  };

  std::uint32_t hash(std::string_view record) const;
  // The slot of `record` in an indexed `table`, or the empty slot where it
  // would go.
  static std::size_t probe(const Table& table, std::string_view record, std::uint32_t hash);
  // Adds `record`, whose empty slot is `slot`.
  void insert(Table& table, std::string_view record, std::uint32_t hash, std::size_t slot);
  static void grow(Table& table);
  // Slots anew for every record, `size` of them.
  static void place_all(Table& table, std::size_t size);
  // Whether the filter of an unindexed table has the bits of `hash`.
  static bool may_hold(const Table& table, std::uint32_t hash);
  // Appends `record` to a table's records.
  void append(Table& table, std::string_view record, std::uint32_t hash);
  // Appends `record` to an unindexed table and sets its bits.
  void add(Table& table, std::string_view record, std::uint32_t hash);
  static void set_filter_bits(Table& table, std::uint32_t hash);
  static void grow_filter(Table& table);
  // The index of `record` in an unindexed table, which may build the index.
  static std::optional<std::uint32_t> search(Table& table, std::string_view record,
                                             std::uint32_t hash);
  static void build_index(Table& table);
  static void place(Table& table, std::uint32_t index);
  void erase_last(Table& table);
  FileNumber file_of(const Table& table, std::uint32_t record) const;
  // How many copies of a record its table holds; one unless counted.
  std::uint32_t held_copies(std::uint64_t key) const;
  void reset_file();
  // Makes table `id` the open file's last touched one.
  void touch(std::uint32_t id);
  // The rest of `take` for a record its table holds, at `found`.
  bool take_found(std::uint32_t id, std::uint32_t found, std::string_view record, std::size_t line);
  // Room for one more record in `table`, whose slots may then move.
  static void make_room(Table& table);

  // The hash's keys, drawn once per converter.
  std::uint64_t keys_[4];
  bool aes_ = false;  // whether the processor has the AES instructions
  EntryMemory entry_memory_;
  std::vector<Table> tables_;
  // The records a table holds more than once, by table and index.
  std::unordered_map<std::uint64_t, std::uint32_t> copies_;
  NativeString paths_;
  std::vector<PathSpan> path_spans_;

  // The open file.
  FileNumber file_ = 0;
  // The tables it took records into.
  std::vector<Touched> touched_;
  std::size_t records_ = 0;
  std::size_t merged_ = 0;
  std::vector<ReadEarlier> named_;
  std::size_t more_ = 0;
  std::optional<FileNumber> first_read_earlier_;
  // How often it holds each record of earlier files it found, by table and
  // index.
  std::unordered_map<std::uint64_t, std::uint32_t> file_copies_;
  // The table and index of each later copy of a record it added itself.
  std::vector<std::uint64_t> repeated_;
};

}  // namespace common::formats
