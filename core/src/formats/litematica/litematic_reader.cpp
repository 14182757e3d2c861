/*
 * Decodes a whole Litematica document on the first request and then hands out its blocks in world
 * coordinates. `take_document` checks the root, reads "MinecraftDataVersion" and "Metadata", and
 * reads each region: its box, its palette, and its packed indices, which stay packed. Every region
 * draws its 16-bit state ids from one shared map, so equal states get one id everywhere. Each
 * region also yields its unusual air positions, block entities and entities. Overlapping regions
 * are then checked to agree and the enclosing boundary is set. `read` walks the union of the
 * region boxes with a `BoxSweep`, x slowest and z fastest, and resumes where the previous call
 * stopped.
 */
#include "formats/litematica/litematic_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "nbt/value.hpp"

namespace tessra {

namespace {

using nbt::Kind;

// Signed 32-bit bounds held as 64-bit values, so that a corner plus a size can be compared against
// them without overflow.
constexpr std::int64_t kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();
// Ids are 16-bit with 0 for nothing, as in the paged stores.
constexpr std::size_t kMaxStates = 65535;

// Used both as the NBT keys of the coordinate compounds and as axis names in error messages.
const char* const kAxisNames[3] = {"x", "y", "z"};

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// The three Ints x, y and z of a compound entry such as "Position".
std::optional<std::array<std::int32_t, 3>> int_triple(const nbt::Compound& region,
                                                      std::string_view key) {
  // Fails when the compound is missing or any axis is not an Int. Unlike `take_integer_xyz`, no
  // Short or Byte is accepted here.
  const auto* c = region.get<Kind::Compound>(key);
  if (c == nullptr) return std::nullopt;
  std::array<std::int32_t, 3> out{};
  for (int axis = 0; axis < 3; ++axis) {
    const auto* v = c->get<Kind::Int>(kAxisNames[axis]);
    if (v == nullptr) return std::nullopt;
    out[static_cast<std::size_t>(axis)] = *v;
  }
  return out;
}

// A palette entry: "Name" and optional "Properties", in the file's order.
Result<StateRef> palette_state(const nbt::Value& value, std::size_t index) {
  const std::string at = "Palette entry " + std::to_string(index);
  const auto* entry = value.get<Kind::Compound>();
  if (entry == nullptr) return fail(at + " is not a Compound");
  const auto* name = entry->get<Kind::String>("Name");
  if (name == nullptr) return fail(at + " has no 'Name' String");
  std::vector<BlockState::Property> properties;
  // "Properties" is optional, but when present every value must be a String. The file's order of
  // properties is kept here; only `sorted_key` reorders them.
  if (const nbt::Value* found = entry->find("Properties")) {
    const auto* c = found->get<Kind::Compound>();
    if (c == nullptr) return fail(at + ": 'Properties' is not a Compound");
    properties.reserve(c->size());
    for (const nbt::Entry& p : *c) {
      const auto* text = p.value.get<Kind::String>();
      if (text == nullptr) return fail(at + ": property " + quoted(p.name) + " is not a String");
      properties.emplace_back(p.name, *text);
    }
  }
  // Any failure to build the state is reported with the entry's index as a prefix.
  auto state = BlockState::from_stored(*name, std::move(properties));
  if (!state) return fail(at + ": " + state.error().message);
  return state;
}

// The same state with its properties sorted, so that entries differing only
// in the order of their properties share an id.
StateRef sorted_key(const StateRef& state) {
  const auto& p = state->properties();
  // An already sorted state is returned as it is, so the common case builds no new state.
  if (std::is_sorted(p.begin(), p.end())) return state;
  std::vector<BlockState::Property> sorted(p);
  std::sort(sorted.begin(), sorted.end());
  return BlockState::make(state->name(), std::move(sorted));
}

// The compounds of the list `name`, taken out of `region`; an error when it
// is there but is no list of compounds.
Result<std::optional<nbt::Value>> take_list(nbt::Compound& region, std::string_view name,
                                            const std::string& at) {
  // The entry is removed from the region before its kind is checked, so it is gone even when the
  // check fails. An empty list of any element kind is accepted.
  std::optional<nbt::Value> value = region.take(name);
  if (!value) return value;
  const auto* list = value->get<Kind::List>();
  if (list == nullptr || (list->element_kind != Kind::Compound && !list->empty()))
    return fail(at + ": " + quoted(name) + " is not a List of Compounds");
  return value;
}

// The Ints "x", "y" and "z", removed; other tools writing this format store
// them as Bytes or Shorts where they fit.
std::optional<std::array<std::int64_t, 3>> take_integer_xyz(nbt::Compound& c) {
  // All three axes are looked up before any is removed, so a failed lookup leaves `c` untouched.
  // Byte and Short values are widened to 64 bits.
  std::array<std::int64_t, 3> out{};
  for (std::size_t a = 0; a < 3; ++a) {
    const nbt::Value* v = c.find(kAxisNames[a]);
    if (v == nullptr) return std::nullopt;
    if (const auto* i = v->get<Kind::Int>()) {
      out[a] = *i;
    } else if (const auto* s = v->get<Kind::Short>()) {
      out[a] = *s;
    } else if (const auto* b = v->get<Kind::Byte>()) {
      out[a] = *b;
    } else {
      return std::nullopt;
    }
  }
  for (const char* name : kAxisNames) (void)c.take(name);
  return out;
}

// A region's block entities keep "x", "y", "z" from its lowest corner, its
// entities their "Pos" from its "Position" corner (the two differ on the
// axes whose size is negative). Both are moved into the frame of the blocks.
// Litematica for some game versions stores no "id" in a block entity: such
// a block entity keeps an empty id.
Result<void> gather_region_extras(nbt::Compound& region, const std::string& at,
                                  const std::array<std::int64_t, 3>& low,
                                  const std::array<std::int32_t, 3>& position,
                                  SchematicExtras& out) {
  // An absent list yields nothing. A present one has already been checked to hold only Compounds,
  // so `as_compound` below matches each element.
  TESSRA_TRY_ASSIGN(std::optional<nbt::Value> tiles, take_list(region, "TileEntities", at));
  if (tiles) {
    auto& values = tiles->as_list().values;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string which = at + ": Tile entity " + std::to_string(i);
      nbt::Compound c = std::move(values[i].as_compound());
      const auto p = take_integer_xyz(c);
      if (!p) return fail(which + " has no position ('x', 'y' and 'z' Ints)");
      // The stored position is relative to the region's lowest corner. For example, low (-5, 0,
      // 10) plus (2, 3, 4) gives (-3, 3, 14).
      const std::array<std::int64_t, 3> moved{low[0] + (*p)[0], low[1] + (*p)[1], low[2] + (*p)[2]};
      for (const std::int64_t v : moved) {
        // Only the moved position must fit in 32 bits. The message still shows the position as
        // stored, relative to the corner.
        if (v < kIntMin || v > kIntMax) {
          return fail(which + " at (" + std::to_string((*p)[0]) + ", " + std::to_string((*p)[1]) +
                      ", " + std::to_string((*p)[2]) +
                      ") from the region's corner lies beyond the 32-bit coordinate range");
        }
      }
      // A missing "id" leaves it empty. A present "id" must be a String and is taken out of the
      // compound.
      std::string id;
      if (const nbt::Value* v = c.find("id")) {
        if (!v->is(Kind::String)) return fail(which + " has an 'id' that is not a String");
        id = std::move(*take_string(c, "id"));
      }
      out.block_entities.push_back(
          BlockEntity{{static_cast<std::int32_t>(moved[0]), static_cast<std::int32_t>(moved[1]),
                       static_cast<std::int32_t>(moved[2])},
                      std::move(id),
                      std::move(c)});
    }
  }

  TESSRA_TRY_ASSIGN(std::optional<nbt::Value> entities, take_list(region, "Entities", at));
  if (entities) {
    auto& values = entities->as_list().values;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string which = at + ": Entity " + std::to_string(i);
      nbt::Compound c = std::move(values[i].as_compound());
      // Entities, unlike block entities, must carry both "Pos" and "id".
      std::optional<std::array<double, 3>> pos = double_triple(c, "Pos");
      if (!pos) return fail(which + " has no position ('Pos', a List of three Doubles)");
      std::optional<std::string> id = take_string(c, "id");
      if (!id) return fail(which + " has no 'id' String");
      // Unmoved axes keep their exact bits (a -0.0 too).
      for (std::size_t a = 0; a < 3; ++a)
        if (position[a] != 0) (*pos)[a] += static_cast<double>(position[a]);
      out.entities.push_back(Entity{*pos, std::move(*id), std::move(c)});
    }
  }
  return {};
}

// Whether the longs hold `bits` bits for every position of the extent.
Result<void> check_packed_length(const std::string& at, const nbt::LongArray& packed, int bits,
                                 const std::array<std::uint64_t, 3>& extent) {
  const std::string sizes = std::to_string(extent[0]) + " x " + std::to_string(extent[1]) + " x " +
                            std::to_string(extent[2]);
  // Each extent is at most 2^31, so the first product fits; the second is
  // checked against what the longs can hold before it is formed.
  const std::uint64_t available = packed.size() * 64 / static_cast<std::uint64_t>(bits);
  // Each extent is nonzero here, because empty regions return before this check, so the division
  // below is defined.
  const std::uint64_t layer = extent[0] * extent[2];
  if (extent[1] > available / layer) {
    std::string need;
    // Keeping the volume under 2^57 keeps `volume * bits + 63` within 64 bits for any width up to
    // 64. A larger volume is reported without the count needed.
    if (extent[1] <= (std::uint64_t{1} << 57) / layer) {
      const std::uint64_t volume = layer * extent[1];
      need =
          " (" + std::to_string((volume * static_cast<std::uint64_t>(bits) + 63) / 64) + " needed)";
    }
    return fail(at + ": 'BlockStates' holds " + std::to_string(packed.size()) +
                " longs, too few for " + sizes + " positions of " + std::to_string(bits) + " bits" +
                need);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// The document

namespace {
// Only what is read below is stored: another format's document met during
// detection costs no memory.
constexpr std::string_view kKeys[] = {"Version", "MinecraftDataVersion", "Regions", "Metadata"};

// "Metadata": the fields every format shares, and the rest as Litematica's
// own but what the writer counts itself. Our writer stores an unknown author
// or description as an empty text, which reads back as none.
void gather_metadata(const nbt::Compound& metadata, Metadata& out) {
  // Set even when the compound is empty.
  out.own_format = "litematic";
  for (const nbt::Entry& e : metadata) {
    // A Name is kept even when empty, while an empty Author or Description stays unset. Any of the
    // three that is not a String is skipped.
    if (e.name == "Name" || e.name == "Author" || e.name == "Description") {
      const auto* text = e.value.get<Kind::String>();
      if (text == nullptr) continue;
      if (e.name == "Name") {
        out.name = *text;
      } else if (!text->empty()) {
        (e.name == "Author" ? out.author : out.description) = *text;
      }
    } else if (e.name == "TimeCreated" || e.name == "TimeModified") {
      // Times that are not Longs are dropped.
      if (const auto* time = e.value.get<Kind::Long>())
        (e.name == "TimeCreated" ? out.created : out.modified) = *time;
    } else if (e.name != "EnclosingSize" && e.name != "RegionCount" && e.name != "TotalBlocks" &&
               e.name != "TotalVolume") {
      // Everything else, of any kind, goes to the format's own fields, except the four counts and
      // sizes.
      out.own.set(e.name, e.value);
    }
  }
}

// The source is consumed by the first reading: a failure is kept and given
// to every later request.
constexpr DocumentRules kRules{"Litematic: ", kKeys, {}, AfterFailure::kRepeat, {}};
}  // namespace

const std::span<const std::string_view> LitematicSchematicInputStream::kDocumentKeys = kKeys;

LitematicSchematicInputStream::LitematicSchematicInputStream(std::unique_ptr<BufferedReader> source)
    : DocumentReader(std::move(source), kRules) {}

LitematicSchematicInputStream::LitematicSchematicInputStream(Rc<SharedDocument> document)
    : DocumentReader(std::move(document), kRules) {}

LitematicSchematicInputStream::~LitematicSchematicInputStream() = default;

// Drops the decoded regions and states and clears the boundary.
void LitematicSchematicInputStream::forget() {
  regions_.clear();
  states_.clear();
  set_boundary(std::nullopt);
}

// The steps run in this order: root checks, every region, the overlap check, then the boundary. A
// failure at any step stops the rest.
Result<void> LitematicSchematicInputStream::take_document(nbt::Value& document) {
  TESSRA_TRY_ASSIGN(nbt::Compound * regions, regions_of(document));
  // Index 0 is reserved, so the first state handed an id gets 1.
  states_.assign(1, StateRef());
  // Shared by every region, so a state used in two regions maps to one id.
  StateIds ids;
  std::vector<std::string> names;
  names.reserve(regions->size());
  for (const nbt::Entry& entry : *regions) names.push_back(entry.name);
  for (const std::string& name : names) TESSRA_TRY(read_region(name, *regions->find(name), ids));
  // A single region has nothing to overlap.
  if (regions_.size() > 1) TESSRA_TRY(check_overlaps());
  return enclose_regions();
}

Result<nbt::Compound*> LitematicSchematicInputStream::regions_of(nbt::Value& document) {
  auto* root = document.get<Kind::Compound>();
  if (root == nullptr) return fail("Litematic: Root tag is not a Compound");
  // "Version" must be an Int, but its value is not read further.
  if (root->get<Kind::Int>("Version") == nullptr)
    return fail("Litematic: Missing or invalid 'Version' tag");
  if (const nbt::Value* version = root->find("MinecraftDataVersion")) {
    const auto* v = version->get<Kind::Int>();
    if (v == nullptr) return fail("Litematic: 'MinecraftDataVersion' tag is not an Int");
    data_version_ = *v;
    pending_extras().building().data_version = *v;
  }
  // A "Metadata" that is not a Compound is ignored without an error.
  if (const auto* metadata = root->get<Kind::Compound>("Metadata"))
    gather_metadata(*metadata, pending_extras().building().metadata);
  nbt::Value* regions_value = root->find("Regions");
  auto* regions = regions_value != nullptr ? regions_value->get<Kind::Compound>() : nullptr;
  if (regions == nullptr) return fail("Litematic: Missing or invalid 'Regions' tag");
  return regions;
}

Result<void> LitematicSchematicInputStream::read_region(const std::string& name, nbt::Value& value,
                                                        StateIds& ids) {
  const std::string at = "Litematic: Region " + quoted(name);
  const auto* region = value.get<Kind::Compound>();
  if (region == nullptr) return fail(at + " is not a Compound");
  const auto position = int_triple(*region, "Position");
  if (!position)
    return fail(at + ": Missing or invalid 'Position' tag (a Compound of the Ints x, y, z)");
  const auto size = int_triple(*region, "Size");
  if (!size) return fail(at + ": Missing or invalid 'Size' tag (a Compound of the Ints x, y, z)");
  // Only the kind is checked here. An empty palette passes and is rejected below only when the
  // region holds positions.
  const auto* palette = region->get<Kind::List>("BlockStatePalette");
  if (palette == nullptr || (!palette->empty() && palette->element_kind != Kind::Compound))
    return fail(at + ": Missing or invalid 'BlockStatePalette' tag (a List of Compounds)");
  // Found through the non-const compound so that the longs can be moved out later.
  nbt::Value* packed_value = value.as_compound().find("BlockStates");
  auto* packed = packed_value != nullptr ? packed_value->get<Kind::LongArray>() : nullptr;
  if (packed == nullptr) return fail(at + ": Missing or invalid 'BlockStates' tag (a LongArray)");

  // A negative size reaches from the corner towards lower coordinates.
  Region r;
  r.name = name;
  std::array<std::uint64_t, 3> extent{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const std::int64_t p = (*position)[axis];
    const std::int64_t s = (*size)[axis];
    extent[axis] = static_cast<std::uint64_t>(s < 0 ? -s : s);
    // A negative size counts back from the corner, which stays included. Position 10 with Size -3
    // gives min 8 and end 11 (8, 9, 10); Size 3 gives 10 to 12. Both inputs are 32-bit, so the
    // 64-bit sums cannot overflow.
    r.box.min[axis] = s < 0 ? p + s + 1 : p;
    r.box.end[axis] = r.box.min[axis] + static_cast<std::int64_t>(extent[axis]);
  }
  std::vector<StateRef> entries;
  entries.reserve(palette->size());
  // Every palette entry must parse, even one no position uses.
  for (std::size_t i = 0; i < palette->size(); ++i) {
    auto state = palette_state((*palette)[i], i);
    if (!state) return fail(at + ": " + state.error().message);
    entries.push_back(std::move(*state));
  }
  // A region with a zero size still gives up its block entities and entities. It is not kept, so
  // it counts for neither the boundary nor the sweep.
  if (extent[0] == 0 || extent[1] == 0 || extent[2] == 0) {  // no position
    gather_extras(value.as_compound(), at, r.box, *position);
    return {};
  }
  for (std::size_t axis = 0; axis < 3; ++axis) {
    // For example, a box ending at 2^31 + 1 has its last position at 2^31, past the limit.
    if (r.box.min[axis] < kIntMin || r.box.end[axis] - 1 > kIntMax)
      return fail(at + " reaches beyond the 32-bit coordinate range along " + kAxisNames[axis]);
  }
  if (entries.empty()) return fail(at + ": Empty 'BlockStatePalette'");

  // For example, 1 entry gives bit_width(0) = 0, raised to 2. Five entries give bit_width(4) = 3,
  // and seventeen give 5.
  const int bits = std::max(2, static_cast<int>(std::bit_width(entries.size() - 1)));
  // Must run before any index is unpacked, since `index_at` reads the longs without bounds checks.
  TESSRA_TRY(check_packed_length(at, *packed, bits, extent));
  r.d_x = static_cast<std::int64_t>(extent[0]);
  r.d_y = static_cast<std::int64_t>(extent[1]);
  r.d_z = static_cast<std::int64_t>(extent[2]);
  r.bits = static_cast<unsigned>(bits);
  // No other reader reads "Regions": the longs move out of a shared tree too.
  r.packed = std::move(*packed);
  // Must run before `gather_unusual_air`, because it rejects any packed index outside the palette.
  TESSRA_TRY(resolve_ids(r, at, entries, ids));
  gather_unusual_air(r, entries);
  // Taken out of the region last, once nothing points into it any more.
  gather_extras(value.as_compound(), at, r.box, *position);
  // Only a region that passed every check is kept, so each index into `regions_` also numbers its
  // box in the sweeps.
  regions_.push_back(std::move(r));
  return {};
}

void LitematicSchematicInputStream::gather_unusual_air(const Region& r,
                                                       const std::vector<StateRef>& entries) {
  PendingExtras& extras = pending_extras();
  // Once the extras have failed, nothing more is gathered into them.
  if (extras.failed()) return;
  std::vector<std::size_t> group_of(entries.size(), 0);  // group + 1, 0: none
  bool any = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const StateRef& s = entries[i];
    if (!s || !s->is_air() || s->name() == "minecraft:air") continue;
    // Created the first time any region has such an entry, then shared by every later region.
    if (!unusual_air_) {
      unusual_air_ = std::make_shared<AirEntries>();
      unusual_air_->complete = false;
    }
    group_of[i] = unusual_air_->group_index(s->name(), s->properties()) + 1;
    any = true;
  }
  if (!any) return;
  const auto d_x = static_cast<std::uint64_t>(r.d_x);
  const auto d_z = static_cast<std::uint64_t>(r.d_z);
  const std::uint64_t volume = d_x * static_cast<std::uint64_t>(r.d_y) * d_z;
  // The packed order is x fastest, then z, then y. With d_x = 4 and d_z = 3, i = 17 gives x = 1, z
  // = 4 % 3 = 1 and y = 17 / 12 = 1, each added to the lowest corner.
  for (std::uint64_t i = 0; i < volume; ++i) {
    const std::uint64_t index = r.index_at(i);
    if (index >= group_of.size() || group_of[index] == 0) continue;
    unusual_air_->groups[group_of[index] - 1].positions.insert(BlockPosition{
        static_cast<std::int32_t>(r.box.min[0] + static_cast<std::int64_t>(i % d_x)),
        static_cast<std::int32_t>(r.box.min[1] + static_cast<std::int64_t>(i / (d_x * d_z))),
        static_cast<std::int32_t>(r.box.min[2] + static_cast<std::int64_t>((i / d_x) % d_z))});
  }
  extras.building().air_entries = unusual_air_;
}

void LitematicSchematicInputStream::gather_extras(nbt::Compound& region, const std::string& at,
                                                  const BoxSweep::Box& box,
                                                  const std::array<std::int32_t, 3>& position) {
  PendingExtras& extras = pending_extras();
  // A failure is recorded in the extras rather than returned, so the blocks are still read.
  if (extras.failed()) return;
  // Block entities are offset by the lowest corner and entities by the raw "Position" corner. The
  // two differ only on axes with a negative size.
  const std::array<std::int64_t, 3> low{box.min[0], box.min[1], box.min[2]};
  if (auto gathered = gather_region_extras(region, at, low, position, extras.building());
      !gathered) {
    extras.fail(std::move(gathered.error()));
  }
}

Result<void> LitematicSchematicInputStream::resolve_ids(Region& r, const std::string& at,
                                                        const std::vector<StateRef>& entries,
                                                        StateIds& ids) {
  const auto d_x = static_cast<std::uint64_t>(r.d_x);
  const auto d_z = static_cast<std::uint64_t>(r.d_z);
  const std::uint64_t volume = d_x * static_cast<std::uint64_t>(r.d_y) * d_z;
  // Palette entries become ids when first used, so entries no position
  // uses cost nothing and do not count towards the limit of ids.
  std::vector<std::uint8_t> resolved(entries.size(), 0);
  r.id_of.assign(entries.size(), 0);
  const std::uint64_t palette_size = entries.size();
  for (std::uint64_t i = 0; i < volume; ++i) {
    const std::uint64_t index = r.index_at(i);
    // Possible because the width may hold more values than the palette has. A palette of 5 at 3
    // bits leaves indices 5 to 7 unmatched.
    if (index >= palette_size) [[unlikely]] {
      const BlockPosition where{
          static_cast<std::int32_t>(r.box.min[0] + static_cast<std::int64_t>(i % d_x)),
          static_cast<std::int32_t>(r.box.min[1] + static_cast<std::int64_t>(i / (d_x * d_z))),
          static_cast<std::int32_t>(r.box.min[2] + static_cast<std::int64_t>((i / d_x) % d_z))};
      return fail(at + ": Palette index " + std::to_string(index) + " at " + where.to_string() +
                  " is outside the palette of " + std::to_string(palette_size) + " entries");
    }
    if (resolved[index]) [[likely]]
      continue;
    resolved[index] = 1;
    const StateRef& state = entries[index];
    // Air keeps id 0, so it is neither handed out nor compared in `check_overlaps`.
    if (state->is_air()) continue;
    // Looked up by the sorted state, so entries that differ only in the order of their properties
    // share an id.
    const auto [it, added] = ids.try_emplace(sorted_key(state), 0);
    if (added) {
      // `states_` includes the unused slot 0, so the check fails once ids 1 to 65535 are all
      // taken, and every id fits 16 bits.
      if (states_.size() > kMaxStates) {
        return fail("Litematic: More than " + std::to_string(kMaxStates) +
                    " distinct block states");
      }
      it->second = static_cast<std::uint16_t>(states_.size());
      states_.push_back(state);
    }
    // Entries no position uses keep id 0.
    r.id_of[index] = it->second;
  }
  return {};
}

// Overlapping regions must agree wherever both hold a block; where one holds
// air (or nothing) the other's block stands.
Result<void> LitematicSchematicInputStream::check_overlaps() const {
  std::vector<BoxSweep::Box> boxes;
  boxes.reserve(regions_.size());
  for (const Region& r : regions_) boxes.push_back(r.box);
  BoxSweep sweep(std::move(boxes));
  BoxSweep::Run run;
  while (sweep.next(run)) {
    // A run covered by one region cannot disagree with itself.
    if (run.boxes.size() < 2) continue;
    for (std::int64_t z = run.z_begin; z < run.z_end; ++z) {
      std::uint16_t first = 0;
      std::uint32_t owner = 0;
      for (const std::uint32_t b : run.boxes) {
        const std::uint16_t id = regions_[b].at(run.x, run.y, z);
        // Air or nothing never conflicts; the first region holding a block at this z sets the id
        // the others must match.
        if (id == 0) continue;
        if (first == 0) {
          first = id;
          owner = b;
        } else if (id != first) {
          // `run.boxes` comes in no particular order, so the two names are reported by region
          // index, not by which one was found first.
          const std::uint32_t earlier = std::min(owner, b);
          const std::uint32_t later = std::max(owner, b);
          const BlockPosition p{static_cast<std::int32_t>(run.x), static_cast<std::int32_t>(run.y),
                                static_cast<std::int32_t>(z)};
          return fail("Litematic: Regions " + quoted(regions_[earlier].name) + " and " +
                      quoted(regions_[later].name) + " disagree at " + p.to_string() + ": " +
                      states_[regions_[earlier].at(run.x, run.y, z)]->to_string() + " against " +
                      states_[regions_[later].at(run.x, run.y, z)]->to_string());
        }
      }
    }
  }
  return {};
}

Result<void> LitematicSchematicInputStream::enclose_regions() {
  // With no region holding a position, the boundary stays absent.
  if (regions_.empty()) return {};
  std::array<std::int64_t, 3> low{};
  std::array<std::int64_t, 3> high{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    low[axis] = regions_[0].box.min[axis];
    high[axis] = regions_[0].box.end[axis];
    for (const Region& r : regions_) {
      low[axis] = std::min(low[axis], r.box.min[axis]);
      high[axis] = std::max(high[axis], r.box.end[axis]);
    }
    // For example, low -2^31 and high 2^31 span 2^32 positions and fail. Past this check, each
    // size fits in an Int.
    if (high[axis] - low[axis] > kIntMax) {
      return fail("Litematic: The regions span more than " + std::to_string(kIntMax) +
                  " positions along " + kAxisNames[axis]);
    }
  }
  set_boundary(Boundary{
      static_cast<std::int32_t>(low[0]), static_cast<std::int32_t>(low[1]),
      static_cast<std::int32_t>(low[2]), static_cast<std::int32_t>(high[0] - low[0]),
      static_cast<std::int32_t>(high[1] - low[1]), static_cast<std::int32_t>(high[2] - low[2])});
  return {};
}

ReadResult LitematicSchematicInputStream::read(std::vector<Block>& blocks, std::size_t limit) {
  TESSRA_TRY(ensure_read());
  // Once the sweep has ended, every later call reports the end without touching the sweep.
  if (done_) return ReadResult(kEndOfStream);
  // A zero limit returns before the sweep is built.
  if (limit == 0) return std::optional<std::size_t>(0);
  // Built on the first read with a nonzero limit, over the same boxes, in the same order, as
  // `regions_`.
  if (!sweep_) {
    std::vector<BoxSweep::Box> boxes;
    boxes.reserve(regions_.size());
    for (const Region& r : regions_) boxes.push_back(r.box);
    sweep_ = std::make_unique<BoxSweep>(std::move(boxes));
  }

  std::size_t appended = 0;
  while (appended < limit) {
    // `z_` and the default run's `z_end` both start at 0, so the first pass fetches the first run.
    if (z_ == run_.z_end) {
      if (!sweep_->next(run_)) {
        done_ = true;
        break;
      }
      z_ = run_.z_begin;
    }
    const auto x = static_cast<std::int32_t>(run_.x);
    const auto y = static_cast<std::int32_t>(run_.y);
    if (run_.boxes.size() == 1) {
      const Region& r = regions_[run_.boxes[0]];
      // In the packed order the next z lies `d_x * bits` bits on. With d_x = 4 and bits = 2, that
      // is 8 bits per step.
      const std::uint64_t step = static_cast<std::uint64_t>(r.d_x) * r.bits;
      const std::uint16_t* const id_of = r.id_of.data();
      for (std::uint64_t bit = r.bit_of(run_.x, run_.y, z_); z_ < run_.z_end; ++z_, bit += step) {
        const std::uint16_t id = id_of[r.index_at_bit(bit)];
        if (id == 0) continue;
        blocks.push_back(Block{{x, y, static_cast<std::int32_t>(z_)}, states_[id]});
        if (++appended == limit) {
          // The loop's own increment is skipped by the break, so `z_` is advanced here and the
          // next call resumes after this block.
          ++z_;
          break;
        }
      }
    } else {
      // Overlaps were checked to agree, so any block found stands for all.
      for (; z_ < run_.z_end;) {
        std::uint16_t id = 0;
        for (const std::uint32_t b : run_.boxes) {
          id = regions_[b].at(run_.x, run_.y, z_);
          if (id != 0) break;
        }
        // `z_` moves on before the limit check, so a break here also resumes at the next position.
        const auto z = static_cast<std::int32_t>(z_++);
        if (id == 0) continue;
        blocks.push_back(Block{{x, y, z}, states_[id]});
        if (++appended == limit) break;
      }
    }
  }
  // Reached only when the sweep ended during this call with nothing appended. A call that appended
  // blocks before the end returns its count, and the next call returns the end through `done_`.
  if (appended == 0) return ReadResult(kEndOfStream);
  return std::optional<std::size_t>(appended);
}

}  // namespace tessra
