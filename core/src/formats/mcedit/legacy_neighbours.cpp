/*
 * Fills in block-state properties that depend on neighbouring cells or on block-entity data in a
 * grid converted from legacy ids, then reshapes the block entities. describe classifies each
 * palette entry into flags, which say what it is to its neighbours, and a Change, which says what
 * may be rewritten; only entries that came from the legacy table get a Change. Pass::run scans the
 * cells whose entry wants a change. visit reduces each cell's surroundings to a numeric code, and
 * hit and place memoise one new state per (entry, change, code), appending new states to the
 * palette through intern. All rewrites are applied after the scan, so every cell is judged against
 * the original neighbours.
 */
#include "formats/mcedit/legacy_neighbours.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/observer.hpp"
#include "formats/mcedit/legacy_ids.hpp"
#include "nbt/value.hpp"

namespace tessra {

namespace {

using nbt::Kind;

// What a palette entry is to its neighbours.
enum Flag : std::uint32_t {
  kFull = 1u << 0,       // a full block fences, panes and walls attach to
  kConductor = 1u << 1,  // a full block that stops redstone climbing past it
  kWoodFence = 1u << 2,
  kNetherFence = 1u << 3,
  kPane = 1u << 4,  // glass panes and iron bars, which join each other
  kWall = 1u << 5,
  kGate = 1u << 6,
  kStairs = 1u << 7,
  kWire = 1u << 8,
  kRedstoneSource = 1u << 9,  // wire turns toward it from any side
  kRepeater = 1u << 10,
  kObserver = 1u << 11,
  kTripwire = 1u << 12,
  kHook = 1u << 13,
  kChorus = 1u << 14,
  kEndStone = 1u << 15,
  kSnowCover = 1u << 16,
  kPumpkin = 1u << 17,
  kMelon = 1u << 18,
  kPostOverride = 1u << 19,  // raises the post of a wall beneath it
  kPlantLower = 1u << 20,
  kDoor = 1u << 21,
};

// What the pass may change in an entry, in the order of the notice.
enum class Change : std::uint8_t {
  kNone,
  kStairs,
  kFence,
  kNetherFence,
  kPane,
  kWall,
  kWire,
  kTripwire,
  kChorus,
  kStem,
  kDoor,
  kTallPlant,
  kSnowy,
  kChest,
  kBed,
  kBanner,
  kSkull,
  kFlowerPot,
  kNoteBlock,
  // Must stay last: it sizes the counts array in Pass::run and is checked against kChangeNames.
  kCount
};

// Indexed by Change; slot 0 stays empty because run never reports kNone.
constexpr std::string_view kChangeNames[] = {"",
                                             "stairs",
                                             "fences",
                                             "nether brick fences",
                                             "panes and bars",
                                             "walls",
                                             "redstone wire",
                                             "tripwire",
                                             "chorus plants",
                                             "stems",
                                             "doors",
                                             "tall plants",
                                             "snowy ground",
                                             "chests",
                                             "beds",
                                             "banners",
                                             "skulls",
                                             "flower pots",
                                             "note blocks"};
static_assert(std::size(kChangeNames) == static_cast<std::size_t>(Change::kCount));

// The modern colour order: bed colours index it directly, while banner dyes index it reversed.
constexpr std::string_view kColours[] = {
    "white",      "orange", "magenta", "light_blue", "yellow", "lime",  "pink", "gray",
    "light_gray", "cyan",   "purple",  "blue",       "brown",  "green", "red",  "black"};

// North, east, south, west: turning clockwise adds one.
constexpr std::string_view kSides[] = {"north", "east", "south", "west"};
// North is -z and east is +x, so (d + 2) % 4 is the opposite side and d & 1 gives the axis: 0 for
// north/south, 1 for east/west.
constexpr int kDx[] = {0, 1, 0, -1};
constexpr int kDz[] = {-1, 0, 1, 0};

// Legacy ids of full, solid cubes. Leaves, pumpkins, melons, barriers and
// shulker boxes are full too, yet nothing attaches to them.
constexpr std::uint8_t kFullIds[] = {
    1,   2,   3,   4,   5,   7,   12,  13,  14,  15,  16,  17,  19,  20,  21,  22,  23,
    24,  25,  35,  41,  42,  43,  45,  46,  47,  48,  49,  52,  56,  57,  58,  61,  62,
    73,  74,  79,  80,  82,  84,  87,  88,  89,  95,  97,  98,  99,  100, 110, 112, 121,
    123, 124, 125, 129, 133, 137, 152, 153, 155, 158, 159, 162, 165, 168, 169, 170, 172,
    173, 174, 179, 181, 201, 202, 204, 206, 210, 211, 213, 214, 215, 216, 218, 235, 236,
    237, 238, 239, 240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 255};

// Drops any bracketed property list, so "minecraft:oak_log[axis=y]" becomes "minecraft:oak_log";
// text with no '[' is returned whole.
std::string_view base_name(std::string_view text) { return text.substr(0, text.find('[')); }

// Built on first use from the states of every data value of every id in kFullIds, keeping only
// base names so that any property variant matches.
const std::unordered_set<std::string_view>& full_names() {
  static const std::unordered_set<std::string_view> names = [] {
    std::unordered_set<std::string_view> out;
    for (const std::uint8_t id : kFullIds) {
      for (std::uint8_t d = 0; d < 16; ++d)
        if (const auto found = legacy_state(id, d)) out.insert(base_name(found->text));
    }
    return out;
  }();
  return names;
}

// Returns the first matching value, or an empty view when the key is absent, so callers treat ""
// as absent.
std::string_view prop(const BlockState& s, std::string_view key) {
  for (const auto& [k, v] : s.properties())
    if (k == key) return v;
  return {};
}

// Returns -1 for anything other than a horizontal side, including an absent facing or "up" and
// "down".
int side_of(std::string_view v) {
  for (int d = 0; d < 4; ++d)
    if (v == kSides[d]) return d;
  return -1;
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// facing uses the kSides numbering, with -1 meaning none.
struct Entry {
  std::uint32_t flags = 0;
  Change change = Change::kNone;
  int facing = -1;
  bool top = false;  // the top half of stairs, the upper half of a door or plant
};

// The first matching branch of the chain wins, so nether brick fence is tested before the generic
// _fence suffix. The torch, pressure plate and sign test at the end is applied on top of whatever
// branch matched.
Entry describe(const BlockState& s, bool from_table) {
  Entry e;
  const std::string& name = s.name();
  e.facing = side_of(prop(s, "facing"));
  const std::string_view half = prop(s, "half");
  e.top = half == "top" || half == "upper";
  std::uint32_t f = 0;
  Change c = Change::kNone;
  if (full_names().contains(name)) {
    const std::string_view type = prop(s, "type");
    // A state with a type property counts as full only when that type is double; any other type,
    // such as a single slab under a full block's name, is not full.
    if (type.empty() || type == "double") {
      f |= kFull;
      // Glass, redstone blocks and observers still take attachments but are not conductors, so
      // wire may climb past them.
      if (!contains(name, "glass") && name != "minecraft:redstone_block" &&
          name != "minecraft:observer")
        f |= kConductor;
    }
  }
  if (ends_with(name, "_stairs")) {
    f |= kStairs;
    c = Change::kStairs;
  } else if (name == "minecraft:nether_brick_fence") {
    f |= kNetherFence;
    c = Change::kNetherFence;
  } else if (ends_with(name, "_fence")) {
    f |= kWoodFence;
    c = Change::kFence;
  } else if (ends_with(name, "_fence_gate")) {
    f |= kGate;
  } else if (ends_with(name, "glass_pane") || name == "minecraft:iron_bars") {
    f |= kPane;
    c = Change::kPane;
  } else if (ends_with(name, "_wall") && !prop(s, "up").empty()) {
    f |= kWall;
    c = Change::kWall;
  } else if (name == "minecraft:redstone_wire") {
    f |= kWire;
    c = Change::kWire;
  } else if (name == "minecraft:repeater") {
    f |= kRepeater;
  } else if (name == "minecraft:observer") {
    f |= kObserver;
  } else if (name == "minecraft:redstone_torch" || name == "minecraft:redstone_wall_torch" ||
             name == "minecraft:redstone_block" || name == "minecraft:lever" ||
             ends_with(name, "_button") || ends_with(name, "_pressure_plate") ||
             name == "minecraft:daylight_detector" || name == "minecraft:detector_rail" ||
             name == "minecraft:comparator" || name == "minecraft:target") {
    f |= kRedstoneSource;
  } else if (name == "minecraft:tripwire") {
    f |= kTripwire;
    c = Change::kTripwire;
  } else if (name == "minecraft:tripwire_hook") {
    f |= kHook | kRedstoneSource;
  } else if (name == "minecraft:chorus_plant") {
    f |= kChorus;
    c = Change::kChorus;
  } else if (name == "minecraft:chorus_flower") {
    f |= kChorus;
  } else if (name == "minecraft:end_stone") {
    f |= kEndStone;
  } else if (name == "minecraft:snow" || name == "minecraft:snow_block") {
    f |= kSnowCover;
  } else if (name == "minecraft:pumpkin" || name == "minecraft:carved_pumpkin") {
    f |= kPumpkin;
  } else if (name == "minecraft:melon") {
    f |= kMelon;
  } else if ((name == "minecraft:pumpkin_stem" || name == "minecraft:melon_stem") &&
             prop(s, "age") == "7") {
    c = Change::kStem;
  } else if (ends_with(name, "_door")) {
    f |= kDoor;
    c = Change::kDoor;
  } else if (name == "minecraft:sunflower" || name == "minecraft:lilac" ||
             name == "minecraft:tall_grass" || name == "minecraft:large_fern" ||
             name == "minecraft:rose_bush" || name == "minecraft:peony") {
    // The lower half is marked so that the upper half can copy its name; only the upper half is
    // rewritten.
    if (!e.top) f |= kPlantLower;
    if (e.top) c = Change::kTallPlant;
  } else if (name == "minecraft:grass_block" || name == "minecraft:mycelium" ||
             name == "minecraft:podzol") {
    c = Change::kSnowy;
  } else if (name == "minecraft:chest" || name == "minecraft:trapped_chest") {
    c = Change::kChest;
    // Trapped chests both pair like chests and count as a source that wire turns toward.
    if (name == "minecraft:trapped_chest") f |= kRedstoneSource;
  } else if (ends_with(name, "_bed")) {
    c = Change::kBed;
  } else if (ends_with(name, "_banner")) {
    c = Change::kBanner;
    // Standing banners raise the post of a wall below them; wall banners do not.
    if (!contains(name, "_wall_")) f |= kPostOverride;
  } else if (contains(name, "skull") || ends_with(name, "_head")) {
    c = Change::kSkull;
  } else if (name == "minecraft:flower_pot") {
    c = Change::kFlowerPot;
  } else if (name == "minecraft:note_block") {
    c = Change::kNoteBlock;
  }
  if (name == "minecraft:torch" || name == "minecraft:redstone_torch" ||
      ends_with(name, "_pressure_plate") || (ends_with(name, "_sign") && !contains(name, "_wall_")))
    f |= kPostOverride;
  e.flags = f;
  // Entries not from the table keep their flags, so neighbours still see them, but they never
  // change themselves.
  if (from_table) e.change = c;
  return e;
}

// A copy of `s` under `name`, with the values of the listed keys replaced;
// keys it does not have are left out.
using Changes = std::vector<std::pair<std::string_view, std::string>>;
// The name is always replaced; if `changes` lists a key twice, the later value wins.
StateRef with(const BlockState& s, std::string name, const Changes& changes) {
  std::vector<BlockState::Property> props = s.properties();
  for (auto& [k, v] : props) {
    for (const auto& [ck, cv] : changes)
      if (k == ck) v = cv;
  }
  return BlockState::make(std::move(name), std::move(props));
}

// Widens any integral NBT kind to int64; a float, a string or a missing key all give nothing.
std::optional<std::int64_t> integer(const nbt::Compound& c, std::string_view key) {
  const nbt::Value* v = c.find(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* p = v->get<Kind::Byte>()) return *p;
  if (const auto* p = v->get<Kind::Short>()) return *p;
  if (const auto* p = v->get<Kind::Int>()) return *p;
  if (const auto* p = v->get<Kind::Long>()) return *p;
  return std::nullopt;
}

// The plant a legacy flower pot holds, by the item's name or number and its
// data value; nothing for an empty pot or one the modern game cannot pot.
std::optional<std::string> potted(const nbt::Compound& c) {
  std::string item;
  if (const auto* s = c.get<Kind::String>("Item")) {
    item = *s;
    // Strips the ten-character "minecraft:" prefix so namespaced and bare item names take the same
    // branches below.
    if (item.starts_with("minecraft:")) item.erase(0, 10);
  } else if (const auto n = integer(c, "Item")) {
    // Numeric items map to legacy names and unknown numbers give nothing. An Item that is neither
    // a string nor an integer leaves `item` empty and falls through to the final else.
    switch (*n) {
      case 6:
        item = "sapling";
        break;
      case 31:
        item = "tallgrass";
        break;
      case 32:
        item = "deadbush";
        break;
      case 37:
        item = "yellow_flower";
        break;
      case 38:
        item = "red_flower";
        break;
      case 39:
        item = "brown_mushroom";
        break;
      case 40:
        item = "red_mushroom";
        break;
      case 81:
        item = "cactus";
        break;
      default:
        return std::nullopt;
    }
  }
  // A missing Data reads as 0.
  const std::int64_t data = integer(c, "Data").value_or(0);
  static constexpr std::string_view kSaplings[] = {"oak",    "spruce", "birch",
                                                   "jungle", "acacia", "dark_oak"};
  static constexpr std::string_view kFlowers[] = {"poppy",       "blue_orchid", "allium",
                                                  "azure_bluet", "red_tulip",   "orange_tulip",
                                                  "white_tulip", "pink_tulip",  "oxeye_daisy"};
  std::string plant;
  // The bounds keep table lookups in range: sapling with data 5 gives "dark_oak_sapling", then
  // "minecraft:potted_dark_oak_sapling".
  if (item == "sapling" && data >= 0 && data < 6) {
    plant = std::string(kSaplings[data]) + "_sapling";
  } else if (item == "red_flower" && data >= 0 && data < 9) {
    plant = kFlowers[data];
  } else if (item == "yellow_flower") {
    plant = "dandelion";
  } else if (item == "red_mushroom" || item == "brown_mushroom" || item == "cactus") {
    plant = item;
  } else if (item == "deadbush") {
    plant = "dead_bush";
  } else if (item == "tallgrass" && data == 2) {
    plant = "fern";
  } else {
    return std::nullopt;
  }
  return "minecraft:potted_" + plant;
}

// Rows follow SkullType 0 to 5; column 0 is the floor name and column 1 the wall name.
constexpr std::string_view kSkullNames[][2] = {
    {"skeleton_skull", "skeleton_wall_skull"},
    {"wither_skeleton_skull", "wither_skeleton_wall_skull"},
    {"zombie_head", "zombie_wall_head"},
    {"player_head", "player_wall_head"},
    {"creeper_head", "creeper_wall_head"},
    {"dragon_head", "dragon_wall_head"}};

// Legacy banner pattern codes and the names they have had since.
constexpr std::pair<std::string_view, std::string_view> kPatterns[] = {
    {"b", "base"},
    {"bl", "square_bottom_left"},
    {"bo", "border"},
    {"br", "square_bottom_right"},
    {"bri", "bricks"},
    {"bs", "stripe_bottom"},
    {"bt", "triangle_bottom"},
    {"bts", "triangles_bottom"},
    {"cbo", "curly_border"},
    {"cr", "cross"},
    {"cre", "creeper"},
    {"cs", "stripe_center"},
    {"dls", "stripe_downleft"},
    {"drs", "stripe_downright"},
    {"flo", "flower"},
    {"glb", "globe"},
    {"gra", "gradient"},
    {"gru", "gradient_up"},
    {"hh", "half_horizontal"},
    {"hhb", "half_horizontal_bottom"},
    {"ld", "diagonal_left"},
    {"ls", "stripe_left"},
    {"lud", "diagonal_up_left"},
    {"mc", "circle"},
    {"moj", "mojang"},
    {"mr", "rhombus"},
    {"ms", "stripe_middle"},
    {"pig", "piglin"},
    {"rd", "diagonal_up_right"},
    {"rs", "stripe_right"},
    {"rud", "diagonal_right"},
    {"sc", "straight_cross"},
    {"sku", "skull"},
    {"ss", "small_stripes"},
    {"tl", "square_top_left"},
    {"tr", "square_top_right"},
    {"ts", "stripe_top"},
    {"tt", "triangle_top"},
    {"tts", "triangles_top"},
    {"vh", "half_vertical"},
    {"vhr", "half_vertical_right"},
};

// Legacy dye numbers run the other way from the colours.
std::optional<std::string_view> banner_colour(std::int64_t dye) {
  // Dye 0 gives kColours[15], "black", and dye 15 gives "white".
  if (dye < 0 || dye > 15) return std::nullopt;
  return kColours[15 - dye];
}

// A legacy banner's layers in the shape the modern banner keeps them.
void modernise_banner(nbt::Compound& c) {
  (void)c.take("Base");
  // Base is dropped whatever happens next. If Patterns is absent or not a list, no "patterns" key
  // is written and the layers are lost.
  std::optional<nbt::Value> legacy = c.take("Patterns");
  if (!legacy || legacy->get<Kind::List>() == nullptr) return;
  nbt::List out;
  out.element_kind = Kind::Compound;
  for (const nbt::Value& v : *legacy->get<Kind::List>()) {
    const auto* layer = v.get<Kind::Compound>();
    if (layer == nullptr) continue;
    const auto* code = layer->get<Kind::String>("Pattern");
    const auto colour = banner_colour(integer(*layer, "Color").value_or(-1));
    // Layers that are not compounds, lack a code, or have a missing or out-of-range Color (read as
    // -1) are skipped silently, as are unknown codes.
    if (code == nullptr || !colour) continue;
    const auto* found = std::find_if(std::begin(kPatterns), std::end(kPatterns),
                                     [&](const auto& p) { return p.first == *code; });
    if (found == std::end(kPatterns)) continue;
    nbt::Compound m;
    m.set("color", nbt::Value::of_string(std::string(*colour)));
    m.set("pattern", nbt::Value::of_string("minecraft:" + std::string(found->second)));
    out.values.push_back(nbt::Value::of_compound(std::move(m)));
  }
  // No "patterns" key is written when no layer survived.
  if (!out.values.empty()) c.set("patterns", nbt::Value::of_list(std::move(out)));
}

// Used once per conversion: construct it, optionally call index_entities, then call run. It
// extends `palette` in place and rewrites the grid's cells only at the end of run.
class Pass {
 public:
  // Entry 0 is always air (an empty Entry) and is never interned. Entries beyond the end of
  // from_table count as not from the table. For duplicate states, interned_ keeps the first index.
  Pass(const LegacyGrid& g, std::vector<StateRef>& palette, const std::vector<bool>& from_table)
      : g_(g), palette_(palette), original_size_(palette.size()) {
    entries_.reserve(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
      const bool table = i < from_table.size() && from_table[i];
      entries_.push_back(i == 0 ? Entry{} : describe(*palette[i], table));
      if (entries_.back().change != Change::kNone) any_ = true;
      if (i != 0) interned_.try_emplace(palette[i], static_cast<std::uint16_t>(i));
    }
    // Cells are x-major, then y, then z: with d_y 4 and d_z 5, (1, 2, 3) is 1·20 + 2·5 + 3 = 33.
    sy_ = static_cast<std::size_t>(g.d_z);
    sx_ = static_cast<std::size_t>(g.d_y) * sy_;
  }

  [[nodiscard]] bool any() const noexcept { return any_; }

  // Positions outside the box are ignored, and when two entities share a cell the first is kept.
  // The stored pointers point into `bes`, which must not be resized until run has finished.
  void index_entities(std::vector<BlockEntity>& bes) {
    for (std::size_t i = 0; i < bes.size(); ++i) {
      const BlockPosition& p = bes[i].position;
      if (p.x < 0 || p.y < 0 || p.z < 0 || p.x >= g_.d_x || p.y >= g_.d_y || p.z >= g_.d_z)
        continue;
      entities_.try_emplace(cell(p.x, p.y, p.z), &bes[i].data);
    }
  }

  [[nodiscard]] Result<std::string> run() {
    // Most cells need nothing: one byte per palette entry keeps the scan tight.
    std::vector<std::uint8_t> wanted(entries_.size());
    for (std::size_t k = 0; k < entries_.size(); ++k)
      wanted[k] = entries_[k].change != Change::kNone ? 1 : 0;
    const std::uint8_t* want = wanted.data();
    for (std::int32_t x = 0; x < g_.d_x; ++x) {
      // Checked once per x slab, so a long scan can be stopped between slabs.
      TESSRA_TRY(check_interrupt());
      const std::size_t start = static_cast<std::size_t>(x) * sx_;
      for (std::size_t i = start; i < start + sx_; ++i) {
        const std::uint16_t index = g_.cells[i];
        if (want[index] == 0) continue;
        // Inside a slab, the offset divided by d_z gives y and the remainder gives z.
        const std::size_t in_slab = i - start;
        TESSRA_TRY(visit(x, static_cast<std::int32_t>(in_slab / sy_),
                         static_cast<std::int32_t>(in_slab % sy_), i, index));
      }
    }
    std::array<std::uint64_t, static_cast<std::size_t>(Change::kCount)> counts{};
    std::uint64_t total = 0;
    // Each count is taken from the cell's original entry before that cell is overwritten, so this
    // order matters.
    for (const auto& [at, index] : changed_) {
      ++counts[static_cast<std::size_t>(entries_[g_.cells[at]].change)];
      g_.cells[at] = index;
      ++total;
    }
    if (total == 0) return std::string();
    std::string line = "MCEdit: Filled in " + std::to_string(total) +
                       (total == 1 ? " block" : " blocks") + " from neighbours and block entities:";
    bool first = true;
    // Starts at 1 to skip kNone. A result looks like "MCEdit: Filled in 3 blocks from neighbours
    // and block entities: 2 fences, 1 doors".
    for (std::size_t k = 1; k < counts.size(); ++k) {
      if (counts[k] == 0) continue;
      line += (first ? " " : ", ") + std::to_string(counts[k]) + " " + std::string(kChangeNames[k]);
      first = false;
    }
    return line;
  }

 private:
  // No bounds check; callers must pass in-box coordinates.
  [[nodiscard]] std::size_t cell(std::int32_t x, std::int32_t y, std::int32_t z) const noexcept {
    return static_cast<std::size_t>(x) * sx_ + static_cast<std::size_t>(y) * sy_ +
           static_cast<std::size_t>(z);
  }
  // The original entry at a position; outside the box is air.
  [[nodiscard]] std::uint16_t at(std::int32_t x, std::int32_t y, std::int32_t z) const noexcept {
    if (x < 0 || y < 0 || z < 0 || x >= g_.d_x || y >= g_.d_y || z >= g_.d_z) return 0;
    return g_.cells[cell(x, y, z)];
  }
  [[nodiscard]] const Entry& entry(std::uint16_t index) const noexcept {
    // Indices of states the pass appended read as air, so only descriptions of the original
    // palette are ever consulted.
    return entries_[index < original_size_ ? index : 0];
  }
  [[nodiscard]] std::uint32_t flags_at(std::int32_t x, std::int32_t y, std::int32_t z) const {
    return entry(at(x, y, z)).flags;
  }
  // A fence gate joins a fence or wall on its hinge sides only.
  [[nodiscard]] bool gate_joins(const Entry& n, int d) const noexcept {
    // A gate facing north or south (even) joins only on its east and west sides, and the reverse:
    // a gate facing north joins on d = 1 but not on d = 0.
    return (n.flags & kGate) != 0 && n.facing >= 0 && (n.facing & 1) != (d & 1);
  }
  [[nodiscard]] const nbt::Compound* entity_at(std::size_t i) const {
    const auto found = entities_.find(i);
    return found == entities_.end() ? nullptr : found->second;
  }

  // Sums up the cell's surroundings as `code`, builds a new state only when hit misses, and hands
  // both to place. Cases that return early leave the cell unchanged.
  Result<void> visit(std::int32_t x, std::int32_t y, std::int32_t z, std::size_t i,
                     std::uint16_t index) {
    const Entry& e = entries_[index];
    const BlockState& s = *palette_[index];
    std::uint32_t code = 0;
    // Builds the new state when `code` has not been seen with this entry.
    std::optional<StateRef> made;
    // Sets bit d when the neighbour on side d joins, so neighbours to the north and south give
    // 0b0101.
    auto sides = [&](auto&& joins) {
      std::uint32_t bits = 0;
      for (int d = 0; d < 4; ++d)
        if (joins(entry(at(x + kDx[d], y, z + kDz[d])), d)) bits |= 1u << d;
      return bits;
    };
    auto bool_sides = [&](std::uint32_t bits) {
      Changes c;
      for (int d = 0; d < 4; ++d) c.emplace_back(kSides[d], (bits >> d) & 1 ? "true" : "false");
      return c;
    };
    switch (e.change) {
      case Change::kStairs: {
        code = stair_shape(x, y, z, e);
        static constexpr std::string_view kShapes[] = {"straight", "inner_left", "inner_right",
                                                       "outer_left", "outer_right"};
        if (hit(index, e.change, code) == kMiss)
          made = with(s, s.name(), {{"shape", std::string(kShapes[code])}});
        break;
      }
      case Change::kFence:
      case Change::kNetherFence: {
        // Wood fences join wood fences and nether fences join nether fences; both join full blocks
        // and gate hinges.
        const std::uint32_t own = e.change == Change::kFence ? kWoodFence : kNetherFence;
        code = sides([&](const Entry& n, int d) {
          return (n.flags & (own | kFull)) != 0 || gate_joins(n, d);
        });
        if (hit(index, e.change, code) == kMiss) made = with(s, s.name(), bool_sides(code));
        break;
      }
      case Change::kPane: {
        code = sides([](const Entry& n, int) { return (n.flags & (kPane | kWall | kFull)) != 0; });
        if (hit(index, e.change, code) == kMiss) made = with(s, s.name(), bool_sides(code));
        break;
      }
      case Change::kWall: {
        const std::uint32_t joined = sides([&](const Entry& n, int d) {
          return (n.flags & (kWall | kPane | kFull)) != 0 || gate_joins(n, d);
        });
        const std::uint32_t above = flags_at(x, y + 1, z);
        // Only an exactly opposite pair is straight. A straight wall keeps its post only if the
        // block above overrides it.
        const bool straight = joined == 0b0101 || joined == 0b1010;
        const bool up = !straight || (above & kPostOverride) != 0;
        const bool tall = (above & kFull) != 0;
        // Bits 0–3 are the sides, 16 is the post and 32 is tall: a north–south wall under air
        // gives 5.
        code = joined | (up ? 16u : 0u) | (tall ? 32u : 0u);
        if (hit(index, e.change, code) == kMiss) {
          Changes c;
          for (int d = 0; d < 4; ++d)
            c.emplace_back(kSides[d], (joined >> d) & 1 ? (tall ? "tall" : "low") : "none");
          c.emplace_back("up", up ? "true" : "false");
          made = with(s, s.name(), c);
        }
        break;
      }
      case Change::kWire: {
        // A conductor directly above stops the wire from climbing onto any neighbour.
        const bool covered = (flags_at(x, y + 1, z) & kConductor) != 0;
        for (int d = 0; d < 4; ++d) {
          const std::int32_t nx = x + kDx[d];
          const std::int32_t nz = z + kDz[d];
          const Entry& n = entry(at(nx, y, nz));
          std::uint32_t v = 0;
          // "up" needs a full neighbour with wire on top of it and nothing covering this wire.
          if (!covered && (n.flags & kFull) != 0 && (flags_at(nx, y + 1, nz) & kWire) != 0) {
            v = 2;
          } else if ((n.flags & (kWire | kRedstoneSource)) != 0 ||
                     ((n.flags & kRepeater) != 0 && n.facing >= 0 && (n.facing & 1) == (d & 1)) ||
                     ((n.flags & kObserver) != 0 && n.facing == d) ||
                     ((n.flags & kConductor) == 0 && (flags_at(nx, y - 1, nz) & kWire) != 0)) {
            v = 1;
          }
          // Two bits per side in kSides order: side to the north and up to the east give 1 | 2 <<
          // 2 = 9.
          code |= v << (2 * d);
        }
        if (hit(index, e.change, code) == kMiss) {
          static constexpr std::string_view kValues[] = {"none", "side", "up"};
          Changes c;
          for (int d = 0; d < 4; ++d)
            c.emplace_back(kSides[d], std::string(kValues[(code >> (2 * d)) & 3]));
          made = with(s, s.name(), c);
        }
        break;
      }
      case Change::kTripwire: {
        code = sides([](const Entry& n, int d) {
          // A hook joins only when it faces back toward this wire: a hook to the north (d = 0)
          // must face south (2).
          return (n.flags & kTripwire) != 0 || ((n.flags & kHook) != 0 && n.facing == (d + 2) % 4);
        });
        if (hit(index, e.change, code) == kMiss) made = with(s, s.name(), bool_sides(code));
        break;
      }
      case Change::kChorus: {
        code = sides([](const Entry& n, int) { return (n.flags & kChorus) != 0; });
        if ((flags_at(x, y + 1, z) & kChorus) != 0) code |= 16;
        // End stone below also sets "down", while above only chorus counts.
        if ((flags_at(x, y - 1, z) & (kChorus | kEndStone)) != 0) code |= 32;
        if (hit(index, e.change, code) == kMiss) {
          Changes c = bool_sides(code);
          c.emplace_back("up", code & 16 ? "true" : "false");
          c.emplace_back("down", code & 32 ? "true" : "false");
          made = with(s, s.name(), c);
        }
        break;
      }
      case Change::kStem: {
        const bool pumpkin = s.name() == "minecraft:pumpkin_stem";
        // The first side in north, east, south, west order that has the matching fruit wins; code
        // is d + 1 so that 0 means no fruit.
        for (int d = 0; d < 4 && code == 0; ++d)
          if ((flags_at(x + kDx[d], y, z + kDz[d]) & (pumpkin ? kPumpkin : kMelon)) != 0)
            code = static_cast<std::uint32_t>(d) + 1;
        // With no fruit beside it, the stem is left as it is.
        if (code == 0) return {};
        if (hit(index, e.change, code) == kMiss) {
          made = BlockState::make(
              pumpkin ? "minecraft:attached_pumpkin_stem" : "minecraft:attached_melon_stem",
              {{"facing", std::string(kSides[code - 1])}});
        }
        break;
      }
      case Change::kDoor: {
        // The lower half knows facing and open, the upper hinge and powered.
        const std::uint16_t other = at(x, y + (e.top ? -1 : 1), z);
        // Only the opposite half of the same door pairs; otherwise the cell is left alone. code is
        // the partner's palette index, so each pairing is memoised separately.
        if ((entry(other).flags & kDoor) == 0 || entry(other).top == e.top ||
            palette_[other]->name() != s.name())
          return {};
        code = other;
        if (hit(index, e.change, code) == kMiss) {
          const BlockState& o = *palette_[other];
          // The upper half copies facing and open from the lower half, and the lower half copies
          // hinge and powered from the upper half.
          const std::array<std::string_view, 2> keys =
              e.top ? std::array<std::string_view, 2>{"facing", "open"}
                    : std::array<std::string_view, 2>{"hinge", "powered"};
          made = with(
              s, s.name(),
              {{keys[0], std::string(prop(o, keys[0]))}, {keys[1], std::string(prop(o, keys[1]))}});
        }
        break;
      }
      case Change::kTallPlant: {
        const std::uint16_t below = at(x, y - 1, z);
        if ((entry(below).flags & kPlantLower) == 0) return {};
        code = below;
        // Only the name changes: the upper half takes the lower half's name and keeps its own
        // properties.
        if (hit(index, e.change, code) == kMiss) made = with(s, palette_[below]->name(), {});
        break;
      }
      case Change::kSnowy: {
        // snowy is only ever set to true here, never cleared.
        if ((flags_at(x, y + 1, z) & kSnowCover) == 0) return {};
        code = 1;
        if (hit(index, e.change, code) == kMiss) made = with(s, s.name(), {{"snowy", "true"}});
        break;
      }
      case Change::kChest: {
        // paired_ skips a chest already paired from an earlier cell. Chests without a horizontal
        // facing stay single.
        if (paired_.contains(i) || e.facing < 0) break;
        // Type "left" has its other half clockwise of its facing.
        for (const int turn : {1, 3}) {
          // For a chest facing north (0), turn 1 looks east; a match there makes this chest "left"
          // and the east one "right".
          const int d = (e.facing + turn) % 4;
          const std::int32_t nx = x + kDx[d];
          const std::int32_t nz = z + kDz[d];
          const std::uint16_t n = at(nx, y, nz);
          // Air, a different name, a different facing, or a chest that is not from the table
          // cannot pair.
          if (n == 0 || entry(n).facing != e.facing || palette_[n]->name() != s.name() ||
              entry(n).change != Change::kChest)
            continue;
          const std::size_t ni = cell(nx, y, nz);
          if (paired_.contains(ni)) continue;
          paired_.insert(i);
          paired_.insert(ni);
          const bool left = turn == 1;
          TESSRA_TRY(set(i, index, left ? "left" : "right"));
          TESSRA_TRY(set(ni, n, left ? "right" : "left"));
          break;
        }
        // set has already placed both halves, so this case skips the place call at the end.
        return {};
      }
      case Change::kBed:
      case Change::kBanner:
      case Change::kSkull:
      case Change::kFlowerPot:
      case Change::kNoteBlock: {
        const nbt::Compound* be = entity_at(i);
        // Without a block entity the cell keeps its state.
        if (be == nullptr) return {};
        made = from_entity(s, e.change, *be, index, code);
        break;
      }
      case Change::kNone:
      case Change::kCount:
        break;
    }
    return place(i, index, e.change, code, std::move(made));
  }

  // The state an entry takes from its block entity, or nothing when the
  // entity says nothing new or the code was seen before.
  std::optional<StateRef> from_entity(const BlockState& s, Change change, const nbt::Compound& be,
                                      std::uint16_t index, std::uint32_t& code) {
    switch (change) {
      case Change::kBed: {
        const auto colour = integer(be, "color");
        if (!colour || *colour < 0 || *colour > 15) return std::nullopt;
        // Colour 14 gives kColours[14], "red", so the new name is "minecraft:red_bed".
        code = static_cast<std::uint32_t>(*colour) + 1;
        if (hit(index, change, code) != kMiss) return std::nullopt;
        return with(s, "minecraft:" + std::string(kColours[*colour]) + "_bed", {});
      }
      case Change::kBanner: {
        // A legacy banner without a base colour is black.
        const auto colour = banner_colour(integer(be, "Base").value_or(0));
        if (!colour) return std::nullopt;
        // The code is the modern colour index plus one: a missing Base reads as 0, black, which
        // gives code 16.
        code = static_cast<std::uint32_t>(15 - integer(be, "Base").value_or(0)) + 1;
        if (hit(index, change, code) != kMiss) return std::nullopt;
        const bool wall = contains(s.name(), "_wall_");
        return with(s, "minecraft:" + std::string(*colour) + (wall ? "_wall_banner" : "_banner"),
                    {});
      }
      case Change::kSkull: {
        const std::int64_t type = integer(be, "SkullType").value_or(0);
        if (type < 0 || type > 5) return std::nullopt;
        const bool wall = contains(s.name(), "_wall_");
        // Wall skulls ignore Rot; floor skulls keep its low four bits, so Rot 17 becomes rotation
        // 1.
        const std::int64_t rot = wall ? 0 : integer(be, "Rot").value_or(0) & 15;
        // type * 16 + rot + 1 is distinct for all 96 pairs: a zombie head (2) at rotation 4 gives
        // 37.
        code = static_cast<std::uint32_t>(type * 16 + rot) + 1;
        if (hit(index, change, code) != kMiss) return std::nullopt;
        Changes c;
        if (!wall) c.emplace_back("rotation", std::to_string(rot));
        return with(s, "minecraft:" + std::string(kSkullNames[type][wall ? 1 : 0]), c);
      }
      case Change::kFlowerPot: {
        const std::optional<std::string> plant = potted(be);
        if (!plant) return std::nullopt;
        // Each distinct plant gets the next number, starting at 1, the first time any pot holds
        // it.
        const auto [it, inserted] = pot_codes_.try_emplace(*plant, pot_codes_.size() + 1);
        code = it->second;
        if (hit(index, change, code) != kMiss) return std::nullopt;
        // The potted plant replaces the pot's name and drops every property.
        return BlockState::make(*plant, {});
      }
      case Change::kNoteBlock: {
        const auto note = integer(be, "note");
        // Notes outside 0–24 are left unchanged.
        if (!note || *note < 0 || *note > 24) return std::nullopt;
        code = static_cast<std::uint32_t>(*note) + 1;
        if (hit(index, change, code) != kMiss) return std::nullopt;
        return with(s, s.name(), {{"note", std::to_string(*note)}});
      }
      default:
        return std::nullopt;
    }
  }

  // 0 straight, 1 inner_left, 2 inner_right, 3 outer_left, 4 outer_right:
  // a stair meeting another at a right angle in front turns an outer corner,
  // behind an inner one, unless a stair beside it continues its own run.
  std::uint32_t stair_shape(std::int32_t x, std::int32_t y, std::int32_t z, const Entry& e) const {
    const int f = e.facing;
    if (f < 0) return 0;
    const auto stair = [&](int d) -> const Entry* {
      const Entry& n = entry(at(x + kDx[d], y, z + kDz[d]));
      return (n.flags & kStairs) != 0 && n.top == e.top && n.facing >= 0 ? &n : nullptr;
    };
    const auto can_take = [&](int d) {
      const Entry* n = stair(d);
      return n == nullptr || n->facing != f;
    };
    // Outer corner: the stair in front faces across this one. It is outer_left when that stair
    // faces anticlockwise of f, unless the stair on its far side already faces f. For f north (0),
    // a stair to the north facing west (3) gives 3.
    if (const Entry* front = stair(f);
        front != nullptr && (front->facing & 1) != (f & 1) && can_take((front->facing + 2) % 4))
      return front->facing == (f + 3) % 4 ? 3 : 4;
    // Inner corner: the same test with the stair behind, giving 1 or 2.
    if (const Entry* back = stair((f + 2) % 4);
        back != nullptr && (back->facing & 1) != (f & 1) && can_take(back->facing))
      return back->facing == (f + 3) % 4 ? 1 : 2;
    return 0;
  }

  // Memo values are 16-bit palette indices, so they never equal this.
  static constexpr std::uint32_t kMiss = 0xFFFFFFFF;
  // index takes bits 40–55, the change takes bits 32–39 and code the low 32 bits, so equal codes
  // from different changes never collide.
  [[nodiscard]] static std::uint64_t key(std::uint16_t index, Change change, std::uint32_t code) {
    return (std::uint64_t{index} << 40) | (std::uint64_t{static_cast<std::uint8_t>(change)} << 32) |
           code;
  }
  // The entry already made for (index, code), or kMiss.
  [[nodiscard]] std::uint32_t hit(std::uint16_t index, Change change, std::uint32_t code) const {
    const auto found = made_.find(key(index, change, code));
    return found == made_.end() ? kMiss : found->second;
  }

  // When a state was built, it is interned and memoised; otherwise an earlier result for the same
  // key is reused. A computed state equal to the current one interns to the cell's own index, so
  // the cell is not recorded or counted.
  Result<void> place(std::size_t i, std::uint16_t index, Change change, std::uint32_t code,
                     std::optional<StateRef> made) {
    std::uint16_t to = index;
    if (made) {
      TESSRA_TRY_ASSIGN(to, intern(std::move(*made)));
      made_.emplace(key(index, change, code), to);
    } else if (const std::uint32_t seen = hit(index, change, code); seen != kMiss) {
      to = static_cast<std::uint16_t>(seen);
    }
    if (to != index) changed_.emplace_back(i, to);
    return {};
  }

  Result<void> set(std::size_t i, std::uint16_t index, const char* type) {
    // Code 1 is left and 2 is right.
    const std::uint32_t code = type[0] == 'l' ? 1 : 2;
    std::optional<StateRef> made;
    if (hit(index, Change::kChest, code) == kMiss)
      made = with(*palette_[index], palette_[index]->name(), {{"type", type}});
    return place(i, index, Change::kChest, code, std::move(made));
  }

  Result<std::uint16_t> intern(StateRef state) {
    const auto found = interned_.find(state);
    if (found != interned_.end()) return found->second;
    // Stops before index 0xFFFF, so every index fits a uint16_t.
    if (palette_.size() >= 0xFFFF) return fail("MCEdit: Too many distinct block states");
    const auto next = static_cast<std::uint16_t>(palette_.size());
    interned_.emplace(state, next);
    palette_.push_back(std::move(state));
    return next;
  }

  LegacyGrid g_;
  std::vector<StateRef>& palette_;
  // Entries at or above this index were appended by the pass and have no description.
  std::size_t original_size_;
  std::size_t sx_ = 0;
  std::size_t sy_ = 0;
  std::vector<Entry> entries_;
  bool any_ = false;
  std::unordered_map<StateRef, std::uint16_t, StateRefHash, StateRefEq> interned_;
  // Maps key(index, change, code) to the palette index made for it.
  std::unordered_map<std::uint64_t, std::uint32_t> made_;
  // Grid cell to that cell's entity data, pointing into the caller's vector.
  std::unordered_map<std::size_t, const nbt::Compound*> entities_;
  // Chest cells already given a type, so that each chest pairs at most once.
  std::unordered_set<std::size_t> paired_;
  // Plant name to its flower-pot code, shared by all pots in the pass.
  std::unordered_map<std::string, std::uint32_t> pot_codes_;
  // Cells and their new entries, written once every cell has been judged
  // from the original neighbours.
  std::vector<std::pair<std::size_t, std::uint16_t>> changed_;
};

// The block entities in their modern shape: colours and kinds now live in
// the block state, and flower pots and note blocks keep nothing.
void modernise_entities(std::vector<BlockEntity>& bes) {
  // Pots and note blocks keep nothing once their contents are in the block state.
  std::erase_if(bes, [](const BlockEntity& be) {
    return be.id == "minecraft:flower_pot" || be.id == "minecraft:noteblock";
  });
  for (BlockEntity& be : bes) {
    if (be.id == "minecraft:bed") {
      (void)be.data.take("color");
    } else if (be.id == "minecraft:banner") {
      modernise_banner(be.data);
    } else if (be.id == "minecraft:skull") {
      (void)be.data.take("SkullType");
      (void)be.data.take("Rot");
    }
  }
}

}  // namespace

// When no entry came from the table, this returns before modernise_entities, so the block entities
// keep their legacy shape.
Result<std::string> apply_legacy_neighbours(const LegacyGrid& grid, std::vector<StateRef>& palette,
                                            const std::vector<bool>& from_table,
                                            std::vector<BlockEntity>* block_entities) {
  if (std::find(from_table.begin(), from_table.end(), true) == from_table.end())
    return std::string();
  Pass pass(grid, palette, from_table);
  if (block_entities != nullptr) pass.index_entities(*block_entities);
  std::string line;
  // run is skipped when no entry can change, but the entities are still reshaped below.
  if (pass.any()) {
    TESSRA_TRY_ASSIGN(line, pass.run());
  }
  // Must come after run: the pass holds pointers into this vector and reads the legacy color,
  // Base, SkullType and Rot keys that this removes.
  if (block_entities != nullptr) modernise_entities(*block_entities);
  return line;
}

}  // namespace tessra
