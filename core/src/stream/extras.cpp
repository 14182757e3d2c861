/*
 * Backs the schematic extras: a bitset of positions grouped into 16x16x16 cells, lookup-or-create
 * of air groups by state, and the choice of the air groups a writer must still emit. PendingExtras
 * builds one SchematicExtras in place, then freezes it into a shared read-only value or, after its
 * first failure, reports that error instead. The remaining helpers move an id or a position out of
 * an NBT compound, read three-element lists, build lists for writers, copy compounds minus chosen
 * entries and turn a position into an offset from a box corner.
 */
#include "stream/extras.hpp"

#include <limits>
#include <utility>

namespace tessra {

using nbt::Kind;
using nbt::Value;

// A function-local static is built once, even under concurrent first calls, so every empty result
// shares this one pointer.
const SharedExtras& no_extras() {
  static const SharedExtras empty = std::make_shared<const SchematicExtras>();
  return empty;
}

// Arithmetic right shift floors negative coordinates: x = -1 gives cell -1, which covers -16 to
// -1, while x = 15 gives cell 0.
PositionSet::Key PositionSet::key_of(BlockPosition p) noexcept {
  return {p.x >> 4, p.y >> 4, p.z >> 4};
}

// The low four bits of x, y and z fill bits 8-11, 4-7 and 0-3 of a 0..4095 slot: (1, 2, 3) gives
// 256 + 32 + 3 = 291, and -1 & 15 is 15.
std::size_t PositionSet::slot_of(BlockPosition p) noexcept {
  return (static_cast<std::size_t>(p.x & 15) << 8) | (static_cast<std::size_t>(p.y & 15) << 4) |
         static_cast<std::size_t>(p.z & 15);
}

void PositionSet::insert(BlockPosition p) {
  const std::size_t slot = slot_of(p);
  // operator[] makes a zeroed cell on first use; slot 291 lands in word 4 at bit 35.
  std::uint64_t& word = cells_[key_of(p)][slot / 64];
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  // Counting only a clear bit keeps size() right when a position is inserted twice.
  if ((word & bit) == 0) ++count_;
  word |= bit;
}

bool PositionSet::contains(BlockPosition p) const noexcept {
  // find, not operator[], so a lookup never adds an empty cell and empty() stays true for a set
  // never filled.
  const auto found = cells_.find(key_of(p));
  if (found == cells_.end()) return false;
  const std::size_t slot = slot_of(p);
  return (found->second[slot / 64] >> (slot % 64) & 1) != 0;
}

// Linear scan; properties compare as ordered vectors, so the same pairs in another order make a
// separate group.
std::size_t AirEntries::group_index(
    const std::string& name, const std::vector<std::pair<std::string, std::string>>& properties) {
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (groups[i].name == name && groups[i].properties == properties) return i;
  groups.push_back(Group{name, properties, {}});
  return groups.size() - 1;
}

PositionSet& AirEntries::of(const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& properties) {
  // The reference points into `groups`; a later call that adds a group may move the vector and
  // leave it dangling.
  return groups[group_index(name, properties)].positions;
}

// Groups with no positions and plain air without properties are left out; each SpecialAir points
// into `extras`, which must outlive the result.
std::vector<SpecialAir> special_air(const SchematicExtras& extras) {
  std::vector<SpecialAir> out;
  if (!extras.air_entries) return out;
  for (const AirEntries::Group& g : extras.air_entries->groups) {
    if (g.positions.empty() || (g.name == "minecraft:air" && g.properties.empty())) continue;
    out.push_back(SpecialAir{BlockState::make(g.name, g.properties), &g.positions});
  }
  return out;
}

void PendingExtras::fail(Error error) {
  // Only the first error is kept; clearing `building_` drops what was gathered.
  if (error_) return;
  error_ = std::move(error);
  building_ = SchematicExtras{};
}

Result<SharedExtras> PendingExtras::get() {
  // The error is checked before the frozen value, so a failure recorded after an earlier get()
  // still wins on the next call.
  if (error_) return std::unexpected(*error_);
  if (!frozen_) {
    // An empty build shares the single no_extras() instance; reassigning `building_` after the
    // move leaves it in a known empty state, and later edits through building() no longer reach
    // the frozen value.
    frozen_ = building_.empty() ? no_extras()
                                : std::make_shared<const SchematicExtras>(std::move(building_));
    building_ = SchematicExtras{};
  }
  return frozen_;
}

std::optional<std::string> take_string(nbt::Compound& c, std::string_view name) {
  const Value* v = c.find(name);
  // The kind is checked before taking, so a missing entry or one of another kind stays in the
  // compound.
  if (v == nullptr || !v->is(Kind::String)) return std::nullopt;
  std::optional<Value> taken = c.take(name);
  return std::move(*taken->get<Kind::String>());
}

std::optional<BlockPosition> take_int_array_position(nbt::Compound& c, std::string_view name) {
  const auto* a = c.get<Kind::IntArray>(name);
  if (a == nullptr || a->size() != 3) return std::nullopt;
  // The three Ints are copied before take() removes the array that `a` points into.
  const BlockPosition p{(*a)[0], (*a)[1], (*a)[2]};
  (void)c.take(name);
  return p;
}

std::optional<BlockPosition> take_xyz(nbt::Compound& c) {
  const auto* x = c.get<Kind::Int>("x");
  const auto* y = c.get<Kind::Int>("y");
  const auto* z = c.get<Kind::Int>("z");
  // All three are checked before any is removed, so a compound with only some of them is left
  // whole.
  if (x == nullptr || y == nullptr || z == nullptr) return std::nullopt;
  const BlockPosition p{*x, *y, *z};
  for (const char* name : {"x", "y", "z"}) (void)c.take(name);
  return p;
}

std::optional<std::array<double, 3>> double_triple(const nbt::Compound& c, std::string_view name) {
  const auto* l = c.get<Kind::List>(name);
  // Checking the element kind and the size makes the three indexed reads below valid.
  if (l == nullptr || l->element_kind != Kind::Double || l->size() != 3) return std::nullopt;
  return std::array<double, 3>{l->values[0].as_double(), l->values[1].as_double(),
                               l->values[2].as_double()};
}

std::optional<std::array<std::int32_t, 3>> int_list_triple(const nbt::Compound& c,
                                                           std::string_view name) {
  const auto* l = c.get<Kind::List>(name);
  if (l == nullptr || l->element_kind != Kind::Int || l->size() != 3) return std::nullopt;
  return std::array<std::int32_t, 3>{l->values[0].as_int(), l->values[1].as_int(),
                                     l->values[2].as_int()};
}

Value double_list(const std::array<double, 3>& v) {
  nbt::List l{Kind::Double, {}};
  l.values.reserve(3);
  for (const double d : v) l.values.push_back(Value::of_double(d));
  return Value::of_list(std::move(l));
}

Value int_list(const std::array<std::int32_t, 3>& v) {
  nbt::List l{Kind::Int, {}};
  l.values.reserve(3);
  for (const std::int32_t i : v) l.values.push_back(Value::of_int(i));
  return Value::of_list(std::move(l));
}

void append_except(nbt::Compound& out, const nbt::Compound& data,
                   std::initializer_list<std::string_view> skip) {
  // The reserve counts the skipped entries too, so it may over-allocate slightly; set() copies
  // each value.
  out.reserve(out.size() + data.size());
  for (const nbt::Entry& e : data) {
    bool skipped = false;
    for (const std::string_view s : skip) skipped = skipped || e.name == s;
    if (!skipped) out.set(e.name, e.value);
  }
}

std::optional<std::array<std::int32_t, 3>> offset_in_box(BlockPosition position,
                                                         const Boundary& box) noexcept {
  // Subtracting in 64 bits cannot overflow: x = 2147483647 with min_x = -1 gives 2147483648, which
  // the check below turns into nullopt.
  const std::int64_t p[3] = {std::int64_t{position.x} - box.min_x,
                             std::int64_t{position.y} - box.min_y,
                             std::int64_t{position.z} - box.min_z};
  std::array<std::int32_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (p[i] < std::numeric_limits<std::int32_t>::min() ||
        p[i] > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    out[i] = static_cast<std::int32_t>(p[i]);
  }
  return out;
}

}  // namespace tessra
