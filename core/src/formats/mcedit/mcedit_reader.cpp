#include "formats/mcedit/mcedit_reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/observer.hpp"
#include "formats/mcedit/legacy_ids.hpp"
#include "formats/mcedit/legacy_neighbours.hpp"
#include "formats/mcedit/mcedit_extras.hpp"
#include "nbt/decode.hpp"
#include "nbt/value.hpp"

namespace tessra {

namespace {

using nbt::Kind;

constexpr std::uint32_t kIdCount = 4096;  // twelve bits of id
constexpr std::uint32_t kKeyCount = kIdCount << 4;
constexpr std::uint16_t kUnresolved = 0xFFFF;

// A signed 32-bit decimal: an optional sign, one or more digits, nothing else.
std::optional<std::int32_t> parse_mapped_id(std::string_view text) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// The file's own id mappings, any of which may be absent.
struct FileMapping {
  // "BlockIds": id -> block state text, taken as written.
  const nbt::Compound* block_ids = nullptr;
  // "SchematicaMapping": block name -> id.
  const nbt::Compound* schematica = nullptr;
  // "Palette": block names; the "Blocks" entries are indices into it.
  const nbt::List* palette = nullptr;
};

// Resolves each (id, data) pair once per document into a palette index.
class Converter {
 public:
  explicit Converter(const FileMapping& mapping) : index_of_key_(kKeyCount, kUnresolved) {
    palette_.emplace_back();
    if (mapping.palette != nullptr) {
      // Indices, not ids: index 0 is whatever the palette names there.
      by_index_ = true;
      const std::size_t n = std::min<std::size_t>(mapping.palette->size(), kIdCount);
      for (std::size_t i = 0; i < n; ++i) names_[i] = (*mapping.palette)[i].get<Kind::String>();
      return;
    }
    // Id 0 is empty whatever its data value or mapping.
    std::fill_n(index_of_key_.begin(), 16, std::uint16_t{0});
    if (mapping.schematica != nullptr) {
      for (const nbt::Entry& entry : *mapping.schematica) {
        const std::optional<std::int64_t> id = integer_of(entry.value);
        if (id && *id >= 0 && *id < kIdCount) names_[static_cast<std::size_t>(*id)] = &entry.name;
      }
    }
    if (mapping.block_ids == nullptr) return;
    for (const nbt::Entry& entry : *mapping.block_ids) {
      const auto* text = entry.value.get<Kind::String>();
      if (text == nullptr) continue;
      const std::optional<std::int32_t> id = parse_mapped_id(*text);
      // Numbers outside the twelve-bit range name no block of the file.
      if (!id || *id < 0 || static_cast<std::uint32_t>(*id) >= kIdCount) continue;
      mapping_[static_cast<std::size_t>(*id)] = &entry.name;
    }
  }

  [[nodiscard]] bool resolved(std::uint32_t key) const noexcept {
    return index_of_key_[key] != kUnresolved;
  }
  [[nodiscard]] const std::uint16_t* index_of_key() const noexcept { return index_of_key_.data(); }
  /// Counts an entry of `key` (resolved) toward the positions made air.
  void count(std::uint32_t key) noexcept { unknown_positions_ += unknown_[key]; }
  [[nodiscard]] std::uint64_t unknown_positions() const noexcept { return unknown_positions_; }
  [[nodiscard]] std::vector<StateRef> take_palette() noexcept { return std::move(palette_); }
  /// Which palette entries came from the legacy table.
  [[nodiscard]] const std::vector<bool>& from_table() const noexcept { return from_table_; }

  [[nodiscard]] Result<void> resolve(std::uint32_t key) {
    const std::uint32_t id = key >> 4;
    const auto data = static_cast<std::uint8_t>(key & 0x0F);
    std::optional<StateRef> state;
    bool from_table = false;
    if (const std::string* mapped = mapping_[id]) {
      TESSRA_TRY_ASSIGN(state, BlockState::from_stored_text(*mapped));
    } else if (const std::string* name = names_[id]) {
      // A name of the 1.12 registry carries its variant in the data value.
      if (const std::optional<std::uint8_t> legacy_id = legacy_id_of_name(*name)) {
        TESSRA_TRY_ASSIGN(state, convert_legacy(id, *legacy_id, data));
        from_table = true;
      } else {
        TESSRA_TRY_ASSIGN(state, BlockState::from_stored_text(*name));
      }
    } else if (!by_index_) {
      TESSRA_TRY_ASSIGN(state, convert_legacy(id, id, data));
      from_table = true;
    }
    if (!state) {
      notice(Observer::Level::kWarning, "MCEdit: Warning - Unrecognized block ID " +
                                            std::to_string(id) + " with data " +
                                            std::to_string(data) + ", treating as air");
      index_of_key_[key] = 0;
      unknown_[key] = 1;
      return {};
    }
    index_of_key_[key] = (*state)->is_air() ? 0 : intern(std::move(*state));
    if (from_table && index_of_key_[key] != 0) {
      if (from_table_.size() <= index_of_key_[key]) from_table_.resize(index_of_key_[key] + 1u);
      from_table_[index_of_key_[key]] = true;
    }
    return {};
  }

 private:
  static std::optional<std::int64_t> integer_of(const nbt::Value& value) noexcept {
    if (const auto* v = value.get<Kind::Short>()) return *v;
    if (const auto* v = value.get<Kind::Int>()) return *v;
    if (const auto* v = value.get<Kind::Byte>()) return *v;
    return std::nullopt;
  }

  // The table's state for `legacy_id`, or nothing when it names no block. A
  // data value the id never had is reported under the file's own id.
  static Result<std::optional<StateRef>> convert_legacy(std::uint32_t file_id,
                                                        std::uint32_t legacy_id,
                                                        std::uint8_t data) {
    const std::optional<LegacyState> found = legacy_state(legacy_id, data);
    if (!found) return std::optional<StateRef>();
    TESSRA_TRY_ASSIGN(StateRef state, BlockState::from_string(found->text));
    if (!found->listed) {
      notice(Observer::Level::kInfo,
             "MCEdit: Converted legacy block ID " + std::to_string(file_id) + " with data " +
                 std::to_string(data) + " to modern state " + state->to_string());
    }
    return std::optional<StateRef>(std::move(state));
  }

  // Equal states share one palette entry, as they would in a block store. The
  // table holds fewer than 2000 states and a mapped id or index adds at most
  // one more, so 16 bits suffice.
  std::uint16_t intern(StateRef state) {
    const auto next = static_cast<std::uint16_t>(palette_.size());
    const auto [it, inserted] = interned_.try_emplace(state, next);
    if (inserted) palette_.push_back(std::move(state));
    return it->second;
  }

  std::array<const std::string*, kIdCount> mapping_{};
  std::array<const std::string*, kIdCount> names_{};
  bool by_index_ = false;
  std::vector<std::uint16_t> index_of_key_;
  std::vector<std::uint8_t> unknown_ = std::vector<std::uint8_t>(kKeyCount, 0);
  std::uint64_t unknown_positions_ = 0;
  std::vector<StateRef> palette_;
  std::vector<bool> from_table_;
  std::unordered_map<StateRef, std::uint16_t, StateRefHash, StateRefEq> interned_;
};

[[nodiscard]] inline std::uint32_t key_of(std::uint32_t id, std::int8_t data) noexcept {
  return (id << 4) | (static_cast<std::uint8_t>(data) & 0x0F);
}

// Resolves the pairs of the first `count` entries in their order without
// placing them: the way to the failures that end a document part way.
Result<void> resolve_entries(Converter& converter, std::span<const std::int8_t> blocks,
                             std::span<const std::int8_t> data, std::span<const std::int8_t> add,
                             std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if ((i & 0xFFFF) == 0) TESSRA_TRY(check_interrupt());
    const std::uint32_t key = key_of(read_block_id(blocks, i, add), data[i]);
    if (!converter.resolved(key)) TESSRA_TRY(converter.resolve(key));
    converter.count(key);
  }
  return {};
}

// Writes the palette index of every entry, all resolved already, to its
// place in `XYZ` order. Entries go in tiles of one y, 32 z and every x: each
// x gives one 64-byte run of output, while the 32 input rows of the tile are
// read along x.
template <bool kHasAdd>
Result<void> place_cells(const std::uint16_t* index_of_key, std::span<const std::int8_t> blocks,
                         std::span<const std::int8_t> data, std::span<const std::int8_t> add,
                         std::size_t d_x, std::size_t d_y, std::size_t d_z, std::uint16_t* out) {
  constexpr std::size_t kTile = 32;
  for (std::size_t y = 0; y < d_y; ++y) {
    const std::size_t layer = y * d_x * d_z;
    for (std::size_t z0 = 0; z0 < d_z; z0 += kTile) {
      TESSRA_TRY(check_interrupt());
      const std::size_t zn = std::min(kTile, d_z - z0);
      for (std::size_t x = 0; x < d_x; ++x) {
        std::uint16_t* run = out + (x * d_y + y) * d_z + z0;
        std::size_t i = layer + z0 * d_x + x;
        for (std::size_t k = 0; k < zn; ++k, i += d_x) {
          const std::uint32_t id =
              read_block_id(blocks, i, kHasAdd ? add : std::span<const std::int8_t>());
          run[k] = index_of_key[key_of(id, data[i])];
        }
      }
    }
  }
  return {};
}

// The entries the conversion reads, found and of the right kinds.
struct Layout {
  std::int32_t d_x = 0;
  std::int32_t d_y = 0;
  std::int32_t d_z = 0;
  const nbt::ByteArray* blocks = nullptr;
  const nbt::ByteArray* data = nullptr;
  const nbt::ByteArray* add = nullptr;  // absent in most files
  FileMapping mapping;
};

Result<Layout> layout_of(const nbt::Compound& root) {
  const auto* width = root.get<Kind::Short>("Width");
  if (width == nullptr) return fail("MCEdit: Missing or invalid 'Width' tag");
  const auto* height = root.get<Kind::Short>("Height");
  if (height == nullptr) return fail("MCEdit: Missing or invalid 'Height' tag");
  const auto* length = root.get<Kind::Short>("Length");
  if (length == nullptr) return fail("MCEdit: Missing or invalid 'Length' tag");
  Layout l;
  l.d_x = *width;
  l.d_y = *height;
  l.d_z = *length;
  l.blocks = root.get<Kind::ByteArray>("Blocks");
  if (l.blocks == nullptr) return fail("MCEdit: Missing or invalid 'Blocks' tag");
  l.data = root.get<Kind::ByteArray>("Data");
  if (l.data == nullptr) return fail("MCEdit: Missing or invalid 'Data' tag");
  l.add = root.get<Kind::ByteArray>("AddBlocks");
  l.mapping.block_ids = root.get<Kind::Compound>("BlockIds");
  l.mapping.schematica = root.get<Kind::Compound>("SchematicaMapping");
  // Only a list of names is a palette; other lists under that key mean something else.
  if (const auto* palette = root.get<Kind::List>("Palette");
      palette != nullptr && palette->element_kind == Kind::String) {
    l.mapping.palette = palette;
  }
  return l;
}

// The arrays against the declared sizes.
Result<void> check_arrays(const Layout& l) {
  // The declared volume wraps like a signed 32-bit product; the walk below
  // still never reads past the arrays when it does.
  const std::uint32_t volume = static_cast<std::uint32_t>(l.d_x) *
                               static_cast<std::uint32_t>(l.d_y) *
                               static_cast<std::uint32_t>(l.d_z);
  if (volume == 0) return fail("MCEdit: Boundary volume is zero, cannot read blocks");
  if (l.blocks->size() != l.data->size())
    return fail("MCEdit: 'Blocks' and 'Data' arrays must be the same length");
  if (l.blocks->size() != volume) {
    return fail("MCEdit: 'Blocks' array length " + std::to_string(l.blocks->size()) +
                " does not match expected volume " + std::to_string(volume));
  }
  // Two negative sizes can multiply to the array's length, yet such a box is
  // empty: accepting it would drop every block in silence.
  if (l.d_x < 0 || l.d_y < 0 || l.d_z < 0) {
    return fail("MCEdit: Negative size " + std::to_string(l.d_x) + " x " + std::to_string(l.d_y) +
                " x " + std::to_string(l.d_z) + ", cannot read blocks");
  }
  return {};
}

// Resolves the pair of every entry. Pairs are resolved in the order of the
// entries, so the lines are printed and a bad mapping fails exactly as a walk
// of the entries would; entries the arrays cannot give fail after those before.
Result<void> resolve_all(Converter& converter, const Layout& l, const Boundary& box) {
  const std::size_t entries = l.blocks->size();
  const std::span<const std::int8_t> blocks(*l.blocks);
  const std::span<const std::int8_t> data(*l.data);
  // Empty when absent; a present but empty array stops the walk at entry 0.
  const std::span<const std::int8_t> add =
      l.add != nullptr ? std::span<const std::int8_t>(*l.add) : std::span<const std::int8_t>();
  // Entries whose high bits "AddBlocks" actually holds.
  const std::size_t decodable = l.add != nullptr ? std::min(entries, l.add->size() * 2) : entries;
  if (decodable < entries) {
    TESSRA_TRY(resolve_entries(converter, blocks, data, add, decodable));
    return fail("MCEdit: 'AddBlocks' array length " + std::to_string(l.add->size()) +
                " is too short for " + std::to_string(entries) + " blocks (entry " +
                std::to_string(decodable) + " has no high bits)");
  }
  TESSRA_TRY(resolve_entries(converter, blocks, data, add, entries));
  // A box of more than 2^32 positions whose wrapped volume equals the array's
  // length has positions past the last entry.
  if (box.volume() > entries) {
    const auto w = static_cast<std::uint64_t>(l.d_x);
    const auto layer = w * static_cast<std::uint64_t>(l.d_z);
    const BlockPosition at{
        static_cast<std::int32_t>(entries % w), static_cast<std::int32_t>(entries / layer),
        static_cast<std::int32_t>((entries / w) % static_cast<std::uint64_t>(l.d_z))};
    return fail("MCEdit: Not enough block data for position " + at.to_string() + " at index " +
                std::to_string(entries));
  }
  return {};
}

Result<void> place_all(const std::uint16_t* index_of_key, const Layout& l, std::uint16_t* out) {
  const std::span<const std::int8_t> blocks(*l.blocks);
  const std::span<const std::int8_t> data(*l.data);
  const auto sx = static_cast<std::size_t>(l.d_x);
  const auto sy = static_cast<std::size_t>(l.d_y);
  const auto sz = static_cast<std::size_t>(l.d_z);
  if (l.add != nullptr)
    return place_cells<true>(index_of_key, blocks, data, *l.add, sx, sy, sz, out);
  return place_cells<false>(index_of_key, blocks, data, {}, sx, sy, sz, out);
}

// Only what is read below is stored: a document of another format met during
// detection costs no memory.
constexpr std::string_view kKeys[] = {
    "Width",     "Height",           "Length",       "Blocks",    "Data",
    "AddBlocks", "BlockIds",         "TileEntities", "Entities",  "WEOriginX",
    "WEOriginY", "WEOriginZ",        "WEOffsetX",    "WEOffsetY", "WEOffsetZ",
    "Palette",   "SchematicaMapping"};

// A document refused before its box was known leaves the rest of the stream
// to the next request; once conversion has begun the source is consumed.
constexpr DocumentRules kRules{"MCEdit: ",
                               kKeys,
                               {},
                               AfterFailure::kReadAgainUntilTaken,
                               "MCEdit: Blocks have already been read, cannot read NBT header"};

}  // namespace

const std::span<const std::string_view> MCEditSchematicInputStream::kDocumentKeys = kKeys;

MCEditSchematicInputStream::MCEditSchematicInputStream(std::unique_ptr<BufferedReader> source)
    : DocumentReader(std::move(source), kRules) {}

MCEditSchematicInputStream::MCEditSchematicInputStream(Rc<SharedDocument> document)
    : DocumentReader(std::move(document), kRules) {}

Result<void> MCEditSchematicInputStream::convert(nbt::Value& document, BlockVolume* volume,
                                                 const VolumeOptions* options) {
  auto* root = document.get<Kind::Compound>();
  if (root == nullptr) return fail("MCEdit: Root NBT tag is not a compound");
  TESSRA_TRY_ASSIGN(const Layout layout, layout_of(*root));
  const Boundary box{0, 0, 0, layout.d_x, layout.d_y, layout.d_z};
  set_boundary(box);
  begin_taking();
  cells_.clear();
  palette_.clear();
  // A box over the caller's limit is refused before the ids are resolved.
  if (volume != nullptr) TESSRA_TRY(volume->check_size(box, *options));
  TESSRA_TRY(check_arrays(layout));

  Converter converter(layout.mapping);
  TESSRA_TRY(resolve_all(converter, layout, box));
  // The lines above name each unknown pair once; this one says how much of
  // the file they took, which callers cannot count from the blocks.
  if (const std::uint64_t n = converter.unknown_positions(); n != 0) {
    notice(Observer::Level::kWarning, "MCEdit: Warning - " + std::to_string(n) +
                                          (n == 1 ? " position" : " positions") +
                                          " of unrecognized block IDs treated as air");
  }
  const std::size_t entries = layout.blocks->size();
  // A volume being filled takes the grid in place of `cells_` (same layout).
  std::uint16_t* out = nullptr;
  if (volume != nullptr) {
    TESSRA_TRY(volume->allocate(box, *options));
    // Every position has its byte of block data: the grid is written whole.
    volume->expect_dense(0, entries);
    out = volume->data16();
  } else {
    cells_.resize(entries);
    out = cells_.data();
  }
  TESSRA_TRY(place_all(converter.index_of_key(), layout, out));
  palette_ = converter.take_palette();
  gather_mcedit_extras(*root, pending_extras(), shared_document());
  // The table judges each pair alone; what the surroundings say comes after,
  // on the grid both paths share.
  if (legacy_neighbours_) {
    PendingExtras& extras = pending_extras();
    TESSRA_TRY_ASSIGN(
        const std::string line,
        apply_legacy_neighbours(LegacyGrid{out, layout.d_x, layout.d_y, layout.d_z}, palette_,
                                converter.from_table(),
                                extras.failed() ? nullptr : &extras.building().block_entities));
    if (!line.empty()) notice(Observer::Level::kInfo, line);
  }
  return {};
}

ReadResult MCEditSchematicInputStream::read(std::vector<Block>& blocks, std::size_t limit) {
  TESSRA_TRY(ensure_read());
  if (!known_boundary()) return fail("MCEdit: Header not properly read");
  if (limit == 0) return std::optional<std::size_t>(0);

  const std::uint64_t volume = cells_.size();
  const auto d_y = static_cast<std::uint64_t>(known_boundary()->d_y);
  const auto d_z = static_cast<std::uint64_t>(known_boundary()->d_z);
  const std::uint16_t* cells = cells_.data();
  std::size_t appended = 0;
  while (cursor_ < volume) {
    // One row of the walk: fixed x and y, z running.
    const std::uint64_t row = cursor_ / d_z;
    const auto x = static_cast<std::int32_t>(row / d_y);
    const auto y = static_cast<std::int32_t>(row % d_y);
    const std::uint64_t row_start = row * d_z;
    const std::uint64_t row_end = row_start + d_z;
    for (std::uint64_t at = cursor_; at < row_end; ++at) {
      const std::uint16_t index = cells[at];
      if (index == 0) continue;
      blocks.push_back(Block{{x, y, static_cast<std::int32_t>(at - row_start)}, palette_[index]});
      if (++appended == limit) {
        cursor_ = at + 1;
        return std::optional<std::size_t>(appended);
      }
    }
    cursor_ = row_end;
  }
  if (appended == 0) return ReadResult(kEndOfStream);
  return std::optional<std::size_t>(appended);
}

}  // namespace tessra
