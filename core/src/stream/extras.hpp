#pragma once
/// What a schematic keeps beside its blocks: block entities (the contents of
/// chests, the text of signs, ...), entities, the game's data version and
/// where a Sponge schematic sat in its world. Readers of the NBT formats fill
/// it from their document; writers whose format can hold it write it back in
/// their own shape.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"
#include "nbt/value.hpp"

namespace tessra {

/// One block entity. The position is in the frame of the reader's blocks;
/// `data` is the rest of its compound, kinds and order as stored, without
/// the entries the format uses for its id and position.
struct BlockEntity {
  BlockPosition position;
  std::string id;
  nbt::Compound data;
  friend bool operator==(const BlockEntity&, const BlockEntity&) noexcept = default;
};

/// One entity. The position is in the frame of the reader's blocks; `data`
/// is its compound without the id entry (an entity's own "Pos", in world
/// coordinates, stays in it where the format stores one).
struct Entity {
  std::array<double, 3> position{};
  std::string id;
  nbt::Compound data;
  friend bool operator==(const Entity&, const Entity&) noexcept = default;
};

/// A set of positions, one bit each in the 16x16x16 cells that hold any: a
/// dense run of positions costs an eighth of a byte each, and a set never
/// filled costs nothing.
class PositionSet {
 public:
  void insert(BlockPosition p);
  [[nodiscard]] bool contains(BlockPosition p) const noexcept;
  [[nodiscard]] bool empty() const noexcept { return cells_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  /// Calls `visit(p)` for every position, cell by cell.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& [key, bits] : cells_) {
      for (std::size_t word = 0; word < bits.size(); ++word) {
        for (std::uint64_t w = bits[word]; w != 0; w &= w - 1) {
          const auto slot = static_cast<std::int32_t>(word * 64 + std::countr_zero(w));
          visit(BlockPosition{key.x * kSide + (slot >> 8), key.y * kSide + ((slot >> 4) & 15),
                              key.z * kSide + (slot & 15)});
        }
      }
    }
  }
  friend bool operator==(const PositionSet& a, const PositionSet& b) noexcept {
    return a.count_ == b.count_ && a.cells_ == b.cells_;
  }

 private:
  static constexpr std::int32_t kSide = 16;
  struct Key {
    std::int32_t x, y, z;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return hash_coordinates(k.x, k.y, k.z); }
  };
  using Bits = std::array<std::uint64_t, 64>;
  [[nodiscard]] static Key key_of(BlockPosition p) noexcept;
  [[nodiscard]] static std::size_t slot_of(BlockPosition p) noexcept;
  std::unordered_map<Key, Bits, KeyHash> cells_;
  std::size_t count_ = 0;
};

/// The positions a structure file lists as air, by air state (plain, cave or
/// void air), since the block stream never hands them out.
struct AirEntries {
  struct Group {
    std::string name;
    std::vector<std::pair<std::string, std::string>> properties;
    PositionSet positions;
    friend bool operator==(const Group&, const Group&) = default;
  };
  std::vector<Group> groups;
  /// Whether every air position is listed, apart from gaps (a structure
  /// source); otherwise only the air states other than plain air are, and
  /// every other empty position is plain air.
  bool complete = true;
  /// The index in `groups` of that state's group, made on first use.
  [[nodiscard]] std::size_t group_index(
      const std::string& name, const std::vector<std::pair<std::string, std::string>>& properties);
  /// The group of that state, made on first use.
  [[nodiscard]] PositionSet& of(const std::string& name,
                                const std::vector<std::pair<std::string, std::string>>& properties);
};

/// Descriptive metadata. The common fields are filled wherever a format has
/// them (Sponge "Metadata.Date" is `created`); `own` keeps the rest of the format's own metadata
/// (the entries its writer does not set itself) for a writer of that same format, named by
/// `own_format` (a registry keyword).
struct Metadata {
  std::optional<std::string> name;
  std::optional<std::string> author;
  std::optional<std::string> description;
  /// Milliseconds since 1970.
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> modified;
  std::optional<std::vector<std::string>> required_mods;
  std::string own_format;
  nbt::Compound own;

  [[nodiscard]] bool empty() const noexcept {
    return !name && !author && !description && !created && !modified && !required_mods &&
           own.empty();
  }
  friend bool operator==(const Metadata&, const Metadata&) noexcept = default;
};

/// Biome ids over the box: one per position (`per_column` false, indices
/// `[x][y][z]`), or one per column (`per_column`, indices `[x][z]`), x
/// slowest and z fastest as the block arrays of the Python module.
struct Biomes {
  std::vector<std::string> palette;
  bool per_column = false;
  /// d_x, d_y (1 when per column), d_z.
  std::array<std::int32_t, 3> size{};
  std::vector<std::uint32_t> indices;
  friend bool operator==(const Biomes&, const Biomes&) noexcept = default;
};

struct SchematicExtras {
  std::vector<BlockEntity> block_entities;
  std::vector<Entity> entities;
  /// The game version the source was saved by, when it names one.
  std::optional<std::int32_t> data_version;
  /// For a source that names none, the version its block states are taken
  /// to be in (MCEdit: the legacy table's target; Sponge version 1: 1.13.2),
  /// so that a writer labels them with theirs rather than its default.
  std::optional<std::int32_t> assumed_data_version;
  /// Where the box's minimum corner lay in the world, beyond the reader's own
  /// frame (Sponge version 1 and 2 "Offset", version 3 "Offset" added to
  /// "Metadata.WorldEdit.Origin", MCEdit "WEOriginX/Y/Z").
  std::optional<std::array<std::int32_t, 3>> offset;
  /// The box's minimum corner relative to the position it is pasted at
  /// (Sponge version 1 and 2, MCEdit "WEOffsetX/Y/Z"; Sponge version 3 "Offset").
  std::optional<std::array<std::int32_t, 3>> we_offset;
  /// Structure sources only, where positions without an entry are left as
  /// they are when placed: the positions listed as air (which the block
  /// stream never hands out). Absent for every other source, whose empty
  /// positions are air.
  std::shared_ptr<const AirEntries> air_entries;
  Metadata metadata;
  /// Sponge sources only.
  std::shared_ptr<const Biomes> biomes;

  /// The data version a writer labels the states with: the source's own,
  /// else the assumed one, else the writer's `fallback`.
  [[nodiscard]] std::int32_t data_version_or(std::int32_t fallback) const noexcept {
    return data_version.value_or(assumed_data_version.value_or(fallback));
  }

  [[nodiscard]] bool empty() const noexcept {
    return block_entities.empty() && entities.empty() && !data_version && !assumed_data_version &&
           !offset && !we_offset && !air_entries && metadata.empty() && !biomes;
  }
};

/// Extras are shared between a reader and the writers fed from it; they are
/// never changed once a reader hands them out.
using SharedExtras = std::shared_ptr<const SchematicExtras>;

/// The one empty instance.
[[nodiscard]] const SharedExtras& no_extras();

/// The groups of air entries whose state is not plain air (cave or void
/// air), with that state: what a writer that fills its empty positions with
/// plain air must still write where no block was given.
struct SpecialAir {
  StateRef state;
  const PositionSet* positions;
};
[[nodiscard]] std::vector<SpecialAir> special_air(const SchematicExtras& extras);

/// What a writer could not hold of the extras handed to it.
/// `position` counted from the minimum corner of `box`, as writers place a
/// block entity beside their blocks; none when that leaves the 32-bit range.
[[nodiscard]] std::optional<std::array<std::int32_t, 3>> offset_in_box(
    BlockPosition position, const Boundary& box) noexcept;

struct DroppedExtras {
  std::size_t block_entities = 0;
  std::size_t entities = 0;
  /// Biomes were given and the format holds none.
  bool biomes = false;
  [[nodiscard]] bool any() const noexcept { return block_entities != 0 || entities != 0 || biomes; }
  friend bool operator==(const DroppedExtras&, const DroppedExtras&) noexcept = default;
};

/// The extras a reader gathers while it reads its document. The first
/// malformed entry ends the gathering: its error is what `get` reports from
/// then on, while the blocks stay readable.
class PendingExtras {
 public:
  [[nodiscard]] SchematicExtras& building() noexcept { return building_; }
  [[nodiscard]] bool failed() const noexcept { return error_.has_value(); }
  /// Keeps the first failure and drops what was gathered.
  void fail(Error error);
  /// The gathered extras, frozen at the first call.
  [[nodiscard]] Result<SharedExtras> get();

 private:
  SchematicExtras building_;
  std::optional<Error> error_;
  SharedExtras frozen_;
};

// Taking entries out of a compound, for the readers that split a stored
// compound into its id, its position and the rest.

/// Removes `name` and returns its text when it is a String; nothing (and
/// nothing removed) otherwise.
[[nodiscard]] std::optional<std::string> take_string(nbt::Compound& c, std::string_view name);
/// Removes `name` when it is an IntArray of three and returns them.
[[nodiscard]] std::optional<BlockPosition> take_int_array_position(nbt::Compound& c,
                                                                   std::string_view name);
/// Removes the three Ints "x", "y" and "z" when all are there.
[[nodiscard]] std::optional<BlockPosition> take_xyz(nbt::Compound& c);
/// The three Doubles of a List under `name` (not removed).
[[nodiscard]] std::optional<std::array<double, 3>> double_triple(const nbt::Compound& c,
                                                                 std::string_view name);
/// The three Ints of a List under `name` (not removed).
[[nodiscard]] std::optional<std::array<std::int32_t, 3>> int_list_triple(const nbt::Compound& c,
                                                                         std::string_view name);

// Building the compounds writers store.

/// A List of three Doubles.
[[nodiscard]] nbt::Value double_list(const std::array<double, 3>& v);
/// A List of three Ints.
[[nodiscard]] nbt::Value int_list(const std::array<std::int32_t, 3>& v);
/// Appends every entry of `data` to `out` but those named in `skip`, which
/// the writer sets itself.
void append_except(nbt::Compound& out, const nbt::Compound& data,
                   std::initializer_list<std::string_view> skip);

}  // namespace tessra
