#include "formats/litematica/litematic_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "nbt/decode.hpp"
#include "nbt/value.hpp"

namespace tessra {

namespace {

using nbt::Kind;

constexpr std::int64_t kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();
// Ids are 16-bit with 0 for nothing, as in the paged stores.
constexpr std::size_t kMaxStates = 65535;
constexpr std::uint32_t kUnresolved = 0xFFFFFFFF;
// Rows of the packed order unpacked together before they are placed: each x
// then gets one run of this many cells, while the rows are read along x.
constexpr std::uint64_t kTileRows = 32;

const char* const kAxisNames[3] = {"x", "y", "z"};

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// The three Ints x, y and z of a compound entry such as "Position".
std::optional<std::array<std::int32_t, 3>> int_triple(const nbt::Compound& region,
                                                      std::string_view key) {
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
  return BlockState::make(*name, std::move(properties));
}

// The same state with its properties sorted, so that entries differing only
// in the order of their properties share an id.
StateRef sorted_key(const StateRef& state) {
  const auto& p = state->properties();
  if (std::is_sorted(p.begin(), p.end())) return state;
  std::vector<BlockState::Property> sorted(p);
  std::sort(sorted.begin(), sorted.end());
  return BlockState::make(state->name(), std::move(sorted));
}

// The compounds of the list `name`, taken out of `region`; an error when it
// is there but is no list of compounds.
Result<std::optional<nbt::Value>> take_list(nbt::Compound& region, std::string_view name,
                                            const std::string& at) {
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
  TESSRA_TRY_ASSIGN(std::optional<nbt::Value> tiles, take_list(region, "TileEntities", at));
  if (tiles) {
    auto& values = tiles->as_list().values;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string which = at + ": Tile entity " + std::to_string(i);
      nbt::Compound c = std::move(values[i].as_compound());
      const auto p = take_integer_xyz(c);
      if (!p) return fail(which + " has no position ('x', 'y' and 'z' Ints)");
      const std::array<std::int64_t, 3> moved{low[0] + (*p)[0], low[1] + (*p)[1],
                                              low[2] + (*p)[2]};
      for (const std::int64_t v : moved) {
        if (v < kIntMin || v > kIntMax) {
          return fail(which + " at (" + std::to_string((*p)[0]) + ", " + std::to_string((*p)[1]) +
                      ", " + std::to_string((*p)[2]) +
                      ") from the region's corner lies beyond the 32-bit coordinate range");
        }
      }
      std::string id;
      if (const nbt::Value* v = c.find("id")) {
        if (!v->is(Kind::String)) return fail(which + " has an 'id' that is not a String");
        id = std::move(*take_string(c, "id"));
      }
      out.block_entities.push_back(BlockEntity{
          {static_cast<std::int32_t>(moved[0]), static_cast<std::int32_t>(moved[1]),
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

}  // namespace

// ---------------------------------------------------------------------------
// BoxSweep

BoxSweep::BoxSweep(std::vector<Box> boxes) : boxes_(std::move(boxes)), slot_(boxes_.size(), 0) {
  by_x_.resize(boxes_.size());
  for (std::size_t i = 0; i < by_x_.size(); ++i) by_x_[i] = static_cast<std::uint32_t>(i);
  std::sort(by_x_.begin(), by_x_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return boxes_[a].min[0] < boxes_[b].min[0]; });
}

bool BoxSweep::next_x() {
  if (!x_started_) {
    if (by_x_.empty()) return false;
    x_started_ = true;
    x_ = boxes_[by_x_[0]].min[0];
  } else {
    ++x_;
  }
  std::erase_if(x_active_, [&](std::uint32_t b) { return boxes_[b].end[0] <= x_; });
  if (x_active_.empty()) {
    if (x_next_ == by_x_.size()) return false;
    x_ = std::max(x_, boxes_[by_x_[x_next_]].min[0]);
  }
  while (x_next_ < by_x_.size() && boxes_[by_x_[x_next_]].min[0] <= x_)
    x_active_.push_back(by_x_[x_next_++]);
  return true;
}

bool BoxSweep::next_y() {
  if (!y_started_) {
    y_started_ = true;
    y_ = boxes_[by_y_[0]].min[1];
  } else {
    ++y_;
  }
  std::erase_if(y_active_, [&](std::uint32_t b) { return boxes_[b].end[1] <= y_; });
  if (y_active_.empty()) {
    if (y_next_ == by_y_.size()) return false;
    y_ = std::max(y_, boxes_[by_y_[y_next_]].min[1]);
  }
  while (y_next_ < by_y_.size() && boxes_[by_y_[y_next_]].min[1] <= y_)
    y_active_.push_back(by_y_[y_next_++]);
  return true;
}

bool BoxSweep::next_row() {
  if (in_x_ && next_y()) return true;
  for (;;) {
    in_x_ = false;
    if (!next_x()) return false;
    by_y_ = x_active_;
    std::sort(by_y_.begin(), by_y_.end(), [&](std::uint32_t a, std::uint32_t b) {
      return boxes_[a].min[1] < boxes_[b].min[1];
    });
    y_next_ = 0;
    y_active_.clear();
    y_started_ = false;
    in_x_ = true;
    if (next_y()) return true;
  }
}

bool BoxSweep::next(Run& run) {
  for (;;) {
    if (in_row_) {
      while (event_ < events_.size()) {
        const std::int64_t at = events_[event_].z;
        if (z_ < at && !z_active_.empty()) {
          run = Run{x_, y_, z_, at, z_active_};
          z_ = at;
          return true;
        }
        z_ = at;
        for (; event_ < events_.size() && events_[event_].z == at; ++event_) {
          const Event& e = events_[event_];
          if (e.opens) {
            slot_[e.box] = static_cast<std::uint32_t>(z_active_.size());
            z_active_.push_back(e.box);
          } else {
            const std::uint32_t last = z_active_.back();
            z_active_[slot_[e.box]] = last;
            slot_[last] = slot_[e.box];
            z_active_.pop_back();
          }
        }
      }
      in_row_ = false;
    }
    if (!next_row()) return false;
    events_.clear();
    for (const std::uint32_t b : y_active_) {
      events_.push_back(Event{boxes_[b].min[2], b, true});
      events_.push_back(Event{boxes_[b].end[2], b, false});
    }
    // Closing before opening at one z keeps the active list short; either
    // order gives the same runs.
    std::sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
      return a.z != b.z ? a.z < b.z : a.opens < b.opens;
    });
    event_ = 0;
    z_active_.clear();
    z_ = events_.front().z;
    in_row_ = true;
  }
}

// ---------------------------------------------------------------------------
// The reader

namespace {
// Only what is read below is stored: another format's document met during
// detection costs no memory.
constexpr std::string_view kKeys[] = {"Version", "MinecraftDataVersion", "Regions"};
}  // namespace

const std::span<const std::string_view> LitematicSchematicInputStream::kDocumentKeys = kKeys;

LitematicSchematicInputStream::LitematicSchematicInputStream(std::unique_ptr<BufferedReader> source)
    : source_(std::move(source)) {}

LitematicSchematicInputStream::LitematicSchematicInputStream(Rc<SharedDocument> document)
    : source_(std::move(document)) {}

LitematicSchematicInputStream::~LitematicSchematicInputStream() = default;

Result<void> LitematicSchematicInputStream::ensure_read() {
  if (header_read_) return {};
  if (failure_) return std::unexpected(*failure_);
  Result<void> done = read_document();
  // The document is all this reader needs, but a cut or damaged file must
  // not pass: the end of the stream is where the gzip trailer is checked.
  if (done) {
    if (auto rest = source_.skip_to_end(); !rest)
      done = fail("Litematic: Failed to read NBT data: " + rest.error().message);
  }
  // Failures are kept, so the document is never asked for again.
  source_.release();
  if (!done) {
    failure_ = done.error();
    regions_.clear();
    states_.clear();
    boundary_.reset();
    return done;
  }
  header_read_ = true;
  return {};
}

Result<void> LitematicSchematicInputStream::read_document() {
  // A region's longs outgrow the decoder's default array length from about
  // 400^3 positions; arrays still grow only as their bytes arrive.
  nbt::DecodeLimits limits;
  limits.max_array_length = std::numeric_limits<std::int32_t>::max();
  limits.root_keys = kKeys;
  nbt::Value holder;
  auto document = source_.decode(limits, holder);
  if (!document) return fail("Litematic: Failed to read NBT data: " + document.error().message);
  auto* root = (*document)->get<Kind::Compound>();
  if (root == nullptr) return fail("Litematic: Root tag is not a Compound");
  if (root->get<Kind::Int>("Version") == nullptr)
    return fail("Litematic: Missing or invalid 'Version' tag");
  if (const nbt::Value* version = root->find("MinecraftDataVersion")) {
    const auto* v = version->get<Kind::Int>();
    if (v == nullptr) return fail("Litematic: 'MinecraftDataVersion' tag is not an Int");
    data_version_ = *v;
    extras_.building().data_version = *v;
  }
  nbt::Value* regions_value = root->find("Regions");
  auto* regions = regions_value != nullptr ? regions_value->get<Kind::Compound>() : nullptr;
  if (regions == nullptr) return fail("Litematic: Missing or invalid 'Regions' tag");

  states_.assign(1, StateRef());
  std::unordered_map<StateRef, std::uint16_t, StateRefHash, StateRefEq> ids;
  std::vector<std::string> names;
  names.reserve(regions->size());
  for (const nbt::Entry& entry : *regions) names.push_back(entry.name);

  for (const std::string& name : names) {
    const std::string at = "Litematic: Region " + quoted(name);
    nbt::Value* value = regions->find(name);
    const auto* region = value->get<Kind::Compound>();
    if (region == nullptr) return fail(at + " is not a Compound");
    const auto position = int_triple(*region, "Position");
    if (!position)
      return fail(at + ": Missing or invalid 'Position' tag (a Compound of the Ints x, y, z)");
    const auto size = int_triple(*region, "Size");
    if (!size) return fail(at + ": Missing or invalid 'Size' tag (a Compound of the Ints x, y, z)");
    const auto* palette = region->get<Kind::List>("BlockStatePalette");
    if (palette == nullptr || (!palette->empty() && palette->element_kind != Kind::Compound))
      return fail(at + ": Missing or invalid 'BlockStatePalette' tag (a List of Compounds)");
    nbt::Value* packed_value = value->as_compound().find("BlockStates");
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
      r.box.min[axis] = s < 0 ? p + s + 1 : p;
      r.box.end[axis] = r.box.min[axis] + static_cast<std::int64_t>(extent[axis]);
    }
    // Taken out of the region last, once nothing points into it any more.
    auto gather_extras = [&] {
      if (extras_.failed()) return;
      const std::array<std::int64_t, 3> low{r.box.min[0], r.box.min[1], r.box.min[2]};
      if (auto gathered = gather_region_extras(value->as_compound(), at, low, *position,
                                               extras_.building());
          !gathered) {
        extras_.fail(std::move(gathered.error()));
      }
    };
    std::vector<StateRef> entries;
    entries.reserve(palette->size());
    for (std::size_t i = 0; i < palette->size(); ++i) {
      auto state = palette_state((*palette)[i], i);
      if (!state) return fail(at + ": " + state.error().message);
      entries.push_back(std::move(*state));
    }
    if (extent[0] == 0 || extent[1] == 0 || extent[2] == 0) {  // no position
      gather_extras();
      continue;
    }
    for (std::size_t axis = 0; axis < 3; ++axis) {
      if (r.box.min[axis] < kIntMin || r.box.end[axis] - 1 > kIntMax)
        return fail(at + " reaches beyond the 32-bit coordinate range along " + kAxisNames[axis]);
    }
    if (entries.empty()) return fail(at + ": Empty 'BlockStatePalette'");

    const int bits = std::max(2, static_cast<int>(std::bit_width(entries.size() - 1)));
    const std::string sizes = std::to_string(extent[0]) + " x " + std::to_string(extent[1]) +
                              " x " + std::to_string(extent[2]);
    // Each extent is at most 2^31, so the first product fits; the second is
    // checked against what the longs can hold before it is formed.
    const std::uint64_t available = packed->size() * 64 / static_cast<std::uint64_t>(bits);
    const std::uint64_t layer = extent[0] * extent[2];
    if (extent[1] > available / layer) {
      std::string need;
      if (extent[1] <= (std::uint64_t{1} << 57) / layer) {
        const std::uint64_t volume = layer * extent[1];
        need = " (" + std::to_string((volume * static_cast<std::uint64_t>(bits) + 63) / 64) +
               " needed)";
      }
      return fail(at + ": 'BlockStates' holds " + std::to_string(packed->size()) +
                  " longs, too few for " + sizes + " positions of " + std::to_string(bits) +
                  " bits" + need);
    }
    const std::uint64_t d_x = extent[0];
    const std::uint64_t d_y = extent[1];
    const std::uint64_t d_z = extent[2];
    r.d_y = static_cast<std::int64_t>(d_y);
    r.d_z = static_cast<std::int64_t>(d_z);

    // Palette entries become ids when first used, so entries no position
    // uses cost nothing and do not count towards the limit of ids.
    std::vector<std::uint32_t> id_of(entries.size(), kUnresolved);
    auto resolve = [&](std::uint64_t index) -> Result<std::uint32_t> {
      const StateRef& state = entries[index];
      std::uint32_t id = 0;
      if (!state->is_air()) {
        const auto [it, added] = ids.try_emplace(sorted_key(state), 0);
        if (added) {
          if (states_.size() > kMaxStates) {
            return fail("Litematic: More than " + std::to_string(kMaxStates) +
                        " distinct block states");
          }
          it->second = static_cast<std::uint16_t>(states_.size());
          states_.push_back(state);
        }
        id = it->second;
      }
      id_of[index] = id;
      return id;
    };

    // Written in full below; zeroed by the system rather than by a pass.
    const std::uint64_t volume_of_region = d_x * d_y * d_z;
    r.cells.reset(static_cast<std::uint16_t*>(std::calloc(static_cast<std::size_t>(volume_of_region), 2)));
    if (!r.cells) throw std::bad_alloc();
    advise_huge_pages(r.cells.get(), static_cast<std::size_t>(volume_of_region) * 2, 0,
                      static_cast<std::size_t>(volume_of_region) * 2);
    const std::uint64_t tile_rows = std::min(kTileRows, d_z);
    std::vector<std::uint16_t> tile(tile_rows * d_x);
    const std::uint64_t* longs = reinterpret_cast<const std::uint64_t*>(packed->data());
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    const auto shift = static_cast<unsigned>(bits);
    const std::uint64_t palette_size = entries.size();
    for (std::uint64_t y = 0; y < d_y; ++y) {
      for (std::uint64_t z0 = 0; z0 < d_z; z0 += tile_rows) {
        const std::uint64_t rows = std::min(tile_rows, d_z - z0);
        const std::uint64_t count = rows * d_x;
        // Entry i of the tile lies at (i % d_x, y, z0 + i / d_x) from the lowest corner.
        auto bad_index = [&](std::uint64_t index, std::uint64_t i) -> Result<void> {
          const BlockPosition where{
              static_cast<std::int32_t>(r.box.min[0] + static_cast<std::int64_t>(i % d_x)),
              static_cast<std::int32_t>(r.box.min[1] + static_cast<std::int64_t>(y)),
              static_cast<std::int32_t>(r.box.min[2] + static_cast<std::int64_t>(z0 + i / d_x))};
          return fail(at + ": Palette index " + std::to_string(index) + " at " + where.to_string() +
                      " is outside the palette of " + std::to_string(palette_size) + " entries");
        };
        std::uint64_t bit = (y * d_z + z0) * d_x * shift;
        for (std::uint64_t i = 0; i < count; ++i, bit += shift) {
          // An entry may continue in the next long; the length check above
          // guarantees that long exists.
          const std::size_t w = static_cast<std::size_t>(bit >> 6);
          const auto o = static_cast<unsigned>(bit & 63);
          std::uint64_t index = longs[w] >> o;
          if (o + shift > 64) index |= longs[w + 1] << (64 - o);
          index &= mask;
          if (index >= palette_size) [[unlikely]]
            return bad_index(index, i);
          std::uint32_t id = id_of[index];
          if (id == kUnresolved) [[unlikely]] {
            TESSRA_TRY_ASSIGN(id, resolve(index));
          }
          tile[i] = static_cast<std::uint16_t>(id);
        }
        for (std::uint64_t x = 0; x < d_x; ++x) {
          std::uint16_t* out = r.cells.get() + (x * d_y + y) * d_z + z0;
          for (std::uint64_t k = 0; k < rows; ++k) out[k] = tile[k * d_x + x];
        }
      }
    }
    // The longs are no longer needed; the rest of the document goes at the end.
    nbt::LongArray().swap(*packed);
    gather_extras();
    regions_.push_back(std::move(r));
  }

  if (regions_.size() > 1) TESSRA_TRY(check_overlaps());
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
    if (high[axis] - low[axis] > kIntMax) {
      return fail("Litematic: The regions span more than " + std::to_string(kIntMax) +
                  " positions along " + kAxisNames[axis]);
    }
  }
  boundary_ = Boundary{
      static_cast<std::int32_t>(low[0]),           static_cast<std::int32_t>(low[1]),
      static_cast<std::int32_t>(low[2]),           static_cast<std::int32_t>(high[0] - low[0]),
      static_cast<std::int32_t>(high[1] - low[1]), static_cast<std::int32_t>(high[2] - low[2])};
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
    if (run.boxes.size() < 2) continue;
    for (std::int64_t z = run.z_begin; z < run.z_end; ++z) {
      std::uint16_t first = 0;
      std::uint32_t owner = 0;
      for (const std::uint32_t b : run.boxes) {
        const std::uint16_t id = regions_[b].at(run.x, run.y, z);
        if (id == 0) continue;
        if (first == 0) {
          first = id;
          owner = b;
        } else if (id != first) {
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

Result<SharedExtras> LitematicSchematicInputStream::extras() {
  TESSRA_TRY(ensure_read());
  return extras_.get();
}

Result<std::optional<Boundary>> LitematicSchematicInputStream::boundary() {
  TESSRA_TRY(ensure_read());
  return boundary_;
}

ReadResult LitematicSchematicInputStream::read(std::vector<Block>& blocks, std::size_t limit) {
  TESSRA_TRY(ensure_read());
  if (done_) return ReadResult(kEndOfStream);
  if (limit == 0) return std::optional<std::size_t>(0);
  if (!sweep_) {
    std::vector<BoxSweep::Box> boxes;
    boxes.reserve(regions_.size());
    for (const Region& r : regions_) boxes.push_back(r.box);
    sweep_ = std::make_unique<BoxSweep>(std::move(boxes));
  }

  std::size_t appended = 0;
  while (appended < limit) {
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
      const std::uint16_t* row =
          r.cells.get() + ((run_.x - r.box.min[0]) * r.d_y + (run_.y - r.box.min[1])) * r.d_z;
      for (; z_ < run_.z_end; ++z_) {
        const std::uint16_t id = row[z_ - r.box.min[2]];
        if (id == 0) continue;
        blocks.push_back(Block{{x, y, static_cast<std::int32_t>(z_)}, states_[id]});
        if (++appended == limit) {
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
        const auto z = static_cast<std::int32_t>(z_++);
        if (id == 0) continue;
        blocks.push_back(Block{{x, y, z}, states_[id]});
        if (++appended == limit) break;
      }
    }
  }
  if (appended == 0) return ReadResult(kEndOfStream);
  return std::optional<std::size_t>(appended);
}

// Direct path into a block volume: a region's grid has the volume's layout
// (`XYZ` from its lowest corner), so each of its rows along z is copied into
// the volume's row at the same place. Overlaps were checked to agree when the
// document was read, so a later region's zeros only leave what is there.
Result<void> LitematicSchematicInputStream::fill_volume(BlockVolume& volume, const VolumeOptions& options) {
  TESSRA_TRY(ensure_read());
  if (sweep_ || done_ || !boundary_) return SchematicInputStream::fill_volume(volume, options);
  // One region spanning the box: its grid is the volume, ids and all.
  if (regions_.size() == 1 && regions_.front().cells) {
    Region& r = regions_.front();
    const Boundary box{static_cast<std::int32_t>(r.box.min[0]), static_cast<std::int32_t>(r.box.min[1]),
                       static_cast<std::int32_t>(r.box.min[2]), static_cast<std::int32_t>(r.box.end[0] - r.box.min[0]),
                       static_cast<std::int32_t>(r.box.end[1] - r.box.min[1]),
                       static_cast<std::int32_t>(r.box.end[2] - r.box.min[2])};
    if (box == *boundary_) {
      TESSRA_TRY(volume.adopt(box, options, r.cells.get()));
      (void)r.cells.release();
      for (std::size_t i = 1; i < states_.size(); ++i) (void)volume.add_entry(states_[i]);
      done_ = true;
      return volume.finish(options);
    }
  }
  TESSRA_TRY(volume.allocate(*boundary_, options));
  for (std::size_t i = 1; i < states_.size(); ++i) (void)volume.add_entry(states_[i]);
  // Each region's grid is unpacked already, so the span of its rows will be written.
  for (const Region& r : regions_) {
    if (!r.cells) continue;
    volume.expect_dense(volume.index_of({static_cast<std::int32_t>(r.box.min[0]), static_cast<std::int32_t>(r.box.min[1]),
                                         static_cast<std::int32_t>(r.box.min[2])}),
                        volume.index_of({static_cast<std::int32_t>(r.box.end[0] - 1),
                                         static_cast<std::int32_t>(r.box.end[1] - 1),
                                         static_cast<std::int32_t>(r.box.end[2] - 1)}) + 1);
  }
  std::uint16_t* out = volume.data16();
  const bool alone = regions_.size() == 1;
  std::uint64_t since_poll = 0;
  for (Region& r : regions_) {
    const auto row_length = static_cast<std::size_t>(r.d_z);
    for (std::int64_t x = r.box.min[0]; x < r.box.end[0]; ++x) {
      for (std::int64_t y = r.box.min[1]; y < r.box.end[1]; ++y) {
        const std::uint16_t* row = &r.cells[static_cast<std::size_t>(((x - r.box.min[0]) * r.d_y + (y - r.box.min[1])) * r.d_z)];
        const std::uint64_t first = volume.index_of({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                                     static_cast<std::int32_t>(r.box.min[2])});
        std::uint16_t* target = out + first;
        if (alone) {
          std::memcpy(target, row, row_length * sizeof(std::uint16_t));
        } else {
          for (std::size_t z = 0; z < row_length; ++z) {
            if (row[z] != 0) target[z] = row[z];
          }
        }
        volume.mark_range(first, first + row_length);
        since_poll += row_length;
        if (since_poll >= kVolumePollInterval) {
          since_poll = 0;
          TESSRA_TRY(options.poll());
        }
      }
    }
    r.cells.reset();
  }
  done_ = true;
  return volume.finish(options);
}

}  // namespace tessra
