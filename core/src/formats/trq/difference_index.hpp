#pragma once
/// Palette entries indexed for one question: which of them turns into a new
/// state by the shortest difference. Entries are grouped by name, namespace
/// and type (which fix the length of a difference's name part), then by their
/// set of property keys (which fixes the keys it adds and removes). A search
/// visits only the buckets that could still beat the best difference found so
/// far; inside one, the entries equal to the new state at all its keys but
/// one at most are found by hash, and the others through the entries holding
/// each of its values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/block_state.hpp"
#include "common/siphash.hpp"

namespace tessra {

class DifferenceIndex {
 public:
  struct Choice {
    std::int32_t id;         // the entry's id as given to `add`
    std::string difference;  // from the entry's state to the target
  };

  /// Work one `choose` may spend (groups and entries looked at) before it
  /// settles for the best entry found so far, so that palettes built to
  /// defeat the index cost time linear in their size, never quadratic.
  static constexpr std::size_t kSearchBudget = std::size_t{1} << 15;

  /// Adds an entry. States that no difference can start from are not kept.
  void add(const StateRef& state, std::int32_t id);

  /// The entry whose difference to `target` is shortest among those whose
  /// difference `BlockState::difference_carries`; the earliest added wins
  /// among equals, as a search through all entries in order would choose.
  /// Absent when no entry can carry it.
  [[nodiscard]] std::optional<Choice> choose(const BlockState& target);

  /// How many choices ran out of budget and took the best entry they had met.
  [[nodiscard]] std::size_t searches_cut_short() const noexcept { return cut_short_; }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return static_cast<std::size_t>(keyed_hash(s));
    }
  };
  using Interned = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;
  struct KeysHash {
    std::size_t operator()(const std::vector<std::uint32_t>& keys) const noexcept;
  };

  // Entries of one group (a name, a namespace, a type, or all) with one set
  // of keys, in the order added. Rows of values are hashed, and members
  // listed by value, only when a search first needs them, so a bucket no
  // search looks into costs no more than its two vectors.
  struct Bucket {
    std::uint32_t key_set;
    std::uint32_t name;                  // the name group of every member, or kMixed
    std::uint32_t rows_linked = 0;       // members already in `rows_`
    std::uint32_t lists_linked = 0;      // members already in `chains_`
    std::vector<std::uint32_t> members;  // entry numbers
    std::vector<std::uint32_t> values;   // value ids, one row of the key set's size per member
    std::uint32_t next_in_group = kNone;
  };
  // Slots of the tables below: `owner` is what the slot belongs to (a bucket,
  // a group, a kind of group), kNone in a free slot.
  //
  // The members of a bucket holding one value at one of its keys: `lists_[list]`.
  struct Chain {
    std::uint64_t hash;
    std::uint32_t owner, slot, value, list;
  };
  // A row of values of a bucket, at its first member; with `slot` below
  // kNone, the row with any value there (a member that differs from a row at
  // one key at most is found by one look-up per key).
  struct Row {
    std::uint64_t hash;
    std::uint32_t owner, slot, position;
  };
  // A group of one kind (kName, kNamespace, kType) by the text it stands for;
  // its first entry spells that text.
  struct GroupSlot {
    std::uint64_t hash;
    std::uint32_t owner, group;
  };
  // The bucket of a group with a key set.
  struct BucketSlot {
    std::uint64_t hash;
    std::uint32_t owner, key_set, bucket;
  };
  // Open addressing with linear probing.
  template <class Slot>
  class Table {
   public:
    /// The first slot from `hash` on for which `match` holds, or null.
    template <class Match>
    [[nodiscard]] const Slot* find(std::uint64_t hash, Match&& match) const;
    template <class Match>
    [[nodiscard]] Slot* find(std::uint64_t hash, Match&& match) {
      return const_cast<Slot*>(std::as_const(*this).find(hash, match));
    }
    Slot& insert(const Slot& slot);

   private:
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
  };
  struct Best {
    std::size_t cost = static_cast<std::size_t>(-1);
    std::uint32_t entry = static_cast<std::uint32_t>(-1);
    [[nodiscard]] bool beaten_by(std::size_t c, std::uint32_t e) const noexcept {
      return c < cost || (c == cost && e < entry);
    }
  };
  struct TargetKey {
    std::uint32_t key;
    std::uint32_t value;  // kNone when no entry has it
    std::size_t weight;   // what the difference spends when the value is not matched
  };
  struct Search;

  enum Kind : std::uint32_t { kName, kNamespace, kType };
  /// The part of a name (with exactly one ':') a group of `kind` stands for.
  [[nodiscard]] static std::string_view name_part(std::string_view name, Kind kind);
  std::uint32_t intern(Interned& table, std::string_view text);
  [[nodiscard]] std::uint32_t find_group(Kind kind, std::string_view text) const;
  std::uint32_t group_of(Kind kind, std::string_view text, std::uint32_t entry);
  [[nodiscard]] std::uint32_t find_bucket(std::uint32_t group, std::uint32_t key_set) const;
  void add_to(std::uint32_t group, std::uint32_t name, std::uint32_t key_set, std::uint32_t entry,
              std::span<const std::uint32_t> row);
  void search_group(Search& s, std::uint32_t group, std::size_t offset, std::uint32_t name = kNone);
  void search_bucket(Search& s, std::uint32_t bucket, std::size_t offset);
  void link_rows(std::uint32_t bucket);
  void link_lists(std::uint32_t bucket);
  [[nodiscard]] bool settle_by_rows(Search& s, std::uint32_t bucket, std::size_t bound);
  [[nodiscard]] const Chain* chain(std::uint32_t bucket, std::uint32_t slot,
                                   std::uint32_t value) const;

  static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
  static constexpr std::uint32_t kMixed = kNone - 1;

  std::vector<StateRef> states_;
  std::vector<std::int32_t> ids_;
  Interned keys_, values_;
  std::vector<std::size_t> key_lengths_;
  std::vector<std::vector<std::uint32_t>> key_sets_;
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, KeysHash> key_set_ids_;
  // Group 0 holds every entry; the others one name, namespace or type each.
  // A group is its buckets, linked through `next_in_group`.
  struct Group {
    std::uint32_t first_entry, first_bucket, last_bucket;
  };
  std::vector<Group> groups_{Group{kNone, kNone, kNone}};
  Table<GroupSlot> group_table_;
  Table<BucketSlot> bucket_table_;
  std::vector<Bucket> buckets_;
  Table<Chain> chains_;
  std::vector<std::vector<std::uint32_t>> lists_;  // member positions, ascending
  Table<Row> rows_;
  // Scratch of a search: a score per member position, and those given one.
  std::vector<std::uint32_t> scores_;
  std::vector<std::uint32_t> touched_;
  std::size_t cut_short_ = 0;
};

}  // namespace tessra
