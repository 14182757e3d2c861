#include "formats/sponge/sponge_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/observer.hpp"
#include "io/varint.hpp"
#include "nbt/decode.hpp"

namespace tessra {

namespace {

using nbt::Kind;

// The passes over the block data may be stopped every 65536 entries.
constexpr std::uint64_t kPollMask = 0xFFFF;

// Decodes the VarInt at `at`, which the validating pass has already found
// complete and short enough.
inline std::int32_t next_index(std::span<const std::byte> bytes, std::size_t& at) noexcept {
  const auto first = static_cast<std::uint8_t>(bytes[at]);
  if (first < 0x80) {
    ++at;
    return first;
  }
  const VarIntDecoded d = decode_var_int(bytes.subspan(at));
  at += d.length;
  return d.value;
}

// Palette index -> volume index for the direct path, set at an index's first
// entry: air and "no block" are 0, and indices without a palette entry
// share one failing entry. Counts the distinct indices as a store would.
class IndexTable {
 public:
  static constexpr std::uint32_t kUnset = 0xFFFFFFFF;
  static constexpr std::uint32_t kSmall = 65536;

  IndexTable(const std::unordered_map<std::int32_t, StateRef>& palette, BlockVolume& volume)
      : palette_(palette), volume_(volume), small_(kSmall, kUnset) {}

  [[nodiscard]] const std::uint32_t* small() const noexcept { return small_.data(); }
  [[nodiscard]] bool too_many() const noexcept { return distinct_ >= kMaxPaletteEntries; }

  // Kept out of line so the decoding loop keeps its values in registers.
  [[gnu::noinline]] std::uint32_t resolve(std::uint32_t id) {
    if (id < kSmall && small_[id] != kUnset) return small_[id];
    if (id >= kSmall) {
      if (const auto found = large_.find(id); found != large_.end()) return found->second;
    }
    std::uint32_t index;
    if (const auto found = palette_.find(static_cast<std::int32_t>(id)); found == palette_.end()) {
      if (missing_ == kUnset) missing_ = volume_.add_failing_entry("Temporary ID not found in actual palette");
      index = missing_;
    } else {
      index = found->second->is_air() ? 0 : volume_.add_entry(found->second);
    }
    ++distinct_;
    // Past the store's limit the indices would not fit; the slow path reports it.
    if (index > 0xFFFF) index = 0;
    if (id < kSmall) {
      small_[id] = index;
    } else {
      large_.emplace(id, index);
    }
    return index;
  }

 private:
  const std::unordered_map<std::int32_t, StateRef>& palette_;
  BlockVolume& volume_;
  std::vector<std::uint32_t> small_;
  std::unordered_map<std::uint32_t, std::uint32_t> large_;
  std::uint32_t distinct_ = 0;
  std::uint32_t missing_ = kUnset;
};

struct RowDecoded {
  std::uint16_t* out;  // one past the last index written
  std::uint32_t any;   // the indices written, or-ed
  bool ok;             // false for a malformed or negative VarInt
};

// Decodes entries from [p, end) into [out, out_end): the hot loop of the
// direct path, with the one- and two-byte VarInts inline.
inline RowDecoded decode_row(const std::uint8_t*& p, const std::uint8_t* end, std::uint16_t* out,
                             std::uint16_t* out_end, IndexTable& table) {
  const std::uint32_t* small = table.small();
  std::uint32_t any = 0;
  const std::uint8_t* q = p;
  while (out != out_end && q != end) {
    std::uint32_t id = *q;
    if (id < 0x80) {
      ++q;
    } else if (end - q > 1 && q[1] < 0x80) {
      id = (id & 0x7F) | (static_cast<std::uint32_t>(q[1]) << 7);
      q += 2;
    } else {
      const VarIntDecoded d = decode_var_int(std::as_bytes(std::span(q, static_cast<std::size_t>(end - q))));
      if (d.status != VarIntStatus::kOk || d.value < 0) {
        p = q;
        return {out, any, false};
      }
      id = static_cast<std::uint32_t>(d.value);
      q += d.length;
    }
    std::uint32_t index = id < IndexTable::kSmall ? small[id] : IndexTable::kUnset;
    if (index == IndexTable::kUnset) [[unlikely]] index = table.resolve(id);
    *out++ = static_cast<std::uint16_t>(index);
    any |= index;
  }
  p = q;
  return {out, any, true};
}

// The "Blocks" compound when the schematic has one, nullptr for the flat
// layout; an error when the entry is there but is no compound.
Result<const nbt::Compound*> blocks_container(const nbt::Compound& schematic) {
  const nbt::Value* blocks = schematic.find("Blocks");
  if (blocks == nullptr) return nullptr;
  const auto* container = blocks->get<Kind::Compound>();
  if (container == nullptr) return fail("Sponge: 'Blocks' tag is not a Compound");
  return container;
}

}  // namespace

namespace {
// Only what is read below is stored: biomes, or a structure file's lists met
// during detection, cost no memory.
constexpr std::string_view kKeys[] = {
    "Schematic", "Width",   "Height",       "Length",   "Palette",  "BlockData", "Blocks",
    "Offset",    "Metadata", "DataVersion", "Entities", "BlockEntities", "TileEntities"};
}  // namespace

const std::span<const std::string_view> SpongeSchematicInputStream::kDocumentKeys = kKeys;

SpongeSchematicInputStream::SpongeSchematicInputStream(std::unique_ptr<BufferedReader> source)
    : source_(std::move(source)) {}

SpongeSchematicInputStream::SpongeSchematicInputStream(Rc<SharedDocument> document)
    : source_(std::move(document)) {}

Result<nbt::Value*> SpongeSchematicInputStream::decode_document(nbt::Value& holder) {
  // Block data holds at least a byte per position, so large boxes exceed the
  // decoder's default array length; memory still grows only with the input.
  nbt::DecodeLimits limits;
  limits.max_array_length = std::numeric_limits<std::int32_t>::max();
  limits.root_keys = kKeys;
  limits.nested_root = "Schematic";
  auto document = source_.decode(limits, holder);
  if (!document) return fail("Sponge: Failed to read NBT data: " + document.error().message);
  return *document;
}

Result<nbt::Compound*> SpongeSchematicInputStream::schematic_of(nbt::Value& document) {
  auto* root = document.get<Kind::Compound>();
  if (root == nullptr) return fail("Sponge: Root tag is not a Compound");
  nbt::Compound* schematic = root;
  if (nbt::Value* nested = root->find("Schematic")) {
    schematic = nested->get<Kind::Compound>();
    if (schematic == nullptr) return fail("Sponge: Missing or invalid 'Schematic' tag");
  }
  return schematic;
}

Result<void> SpongeSchematicInputStream::read_box(const nbt::Compound& schematic) {
  const auto* height = schematic.get<Kind::Short>("Height");
  if (height == nullptr) return fail("Sponge: Missing or invalid 'Height' tag");
  const auto* length = schematic.get<Kind::Short>("Length");
  if (length == nullptr) return fail("Sponge: Missing or invalid 'Length' tag");
  const auto* width = schematic.get<Kind::Short>("Width");
  if (width == nullptr) return fail("Sponge: Missing or invalid 'Width' tag");

  boundary_ = Boundary{0, 0, 0, *width, *height, *length};
  // Block data fills the box a layer at a time (x fastest, then z), and may
  // stop after any layer: pages two layers high keep a box filled one layer
  // deep at a few bytes per byte of data.
  store_ = LazyPaletteBlockStoreWrapper::empty_fixed_from_size(*width, *height, *length, {32, 2, 32});
  covered_ = Covered{};
  groups_.clear();
  return {};
}

Result<void> SpongeSchematicInputStream::read_header() {
  nbt::Value holder;
  TESSRA_TRY_ASSIGN(nbt::Value* document, decode_document(holder));
  TESSRA_TRY_ASSIGN(nbt::Compound* schematic, schematic_of(*document));

  TESSRA_TRY(read_box(*schematic));

  if (auto done = process_palette(*schematic); !done) {
    return fail("Sponge: Failed to process palette: " + done.error().message);
  }
  if (auto done = process_blocks(*schematic); !done) {
    return fail("Sponge: Failed to process blocks: " + done.error().message);
  }
  // The document is all this reader needs, but a cut or damaged file must
  // not pass: the end of the stream is where the gzip trailer is checked. A
  // document that failed above leaves the rest unread for the next attempt.
  if (auto rest = source_.skip_to_end(); !rest)
    return fail("Sponge: Failed to read NBT data: " + rest.error().message);
  header_read_ = true;
  gather_extras(*schematic);
  source_.release();
  return {};
}

namespace {

// Version 1 and 2 (the flat layout): "Pos" and "Id" beside the block
// entity's own entries. Some writers of version 1 used "x", "y", "z" and "id"
// as in chunks.
Result<BlockEntity> flat_block_entity(nbt::Compound c, std::size_t i) {
  std::optional<BlockPosition> p = take_int_array_position(c, "Pos");
  if (!p) p = take_xyz(c);
  if (!p) {
    return fail("Sponge: Block entity " + std::to_string(i) +
                " has no position ('Pos', an IntArray of three)");
  }
  std::optional<std::string> id = take_string(c, "Id");
  if (!id) id = take_string(c, "id");
  if (!id) return fail("Sponge: Block entity " + std::to_string(i) + " has no 'Id' String");
  return BlockEntity{*p, std::move(*id), std::move(c)};
}

// The "Data" compound of version 3, without the id it repeats.
Result<nbt::Compound> nested_data(nbt::Compound& c, std::string_view what, std::size_t i) {
  std::optional<nbt::Value> data = c.take("Data");
  if (!data) return nbt::Compound{};
  auto* compound = data->get<Kind::Compound>();
  if (compound == nullptr) {
    return fail("Sponge: " + std::string(what) + " " + std::to_string(i) +
                " has a 'Data' entry that is not a Compound");
  }
  (void)take_string(*compound, "id");
  return std::move(*compound);
}

Result<BlockEntity> nested_block_entity(nbt::Compound c, std::size_t i) {
  const std::optional<BlockPosition> p = take_int_array_position(c, "Pos");
  if (!p) {
    return fail("Sponge: Block entity " + std::to_string(i) +
                " has no position ('Pos', an IntArray of three)");
  }
  std::optional<std::string> id = take_string(c, "Id");
  if (!id) return fail("Sponge: Block entity " + std::to_string(i) + " has no 'Id' String");
  TESSRA_TRY_ASSIGN(nbt::Compound data, nested_data(c, "Block entity", i));
  return BlockEntity{*p, std::move(*id), std::move(data)};
}

// The flat layout keeps the entity's own entries, its "Pos" among them: the
// world position, from which the box's "Offset" is taken away.
Result<Entity> flat_entity(nbt::Compound c, std::size_t i,
                           const std::array<std::int32_t, 3>& offset) {
  const std::optional<std::array<double, 3>> pos = double_triple(c, "Pos");
  if (!pos) {
    return fail("Sponge: Entity " + std::to_string(i) +
                " has no position ('Pos', a List of three Doubles)");
  }
  std::optional<std::string> id = take_string(c, "Id");
  if (!id) id = take_string(c, "id");
  if (!id) return fail("Sponge: Entity " + std::to_string(i) + " has no 'Id' String");
  return Entity{{(*pos)[0] - offset[0], (*pos)[1] - offset[1], (*pos)[2] - offset[2]},
                std::move(*id),
                std::move(c)};
}

// Version 3: "Pos" relative to the box, the entity's entries in "Data".
Result<Entity> nested_entity(nbt::Compound c, std::size_t i) {
  const std::optional<std::array<double, 3>> pos = double_triple(c, "Pos");
  if (!pos) {
    return fail("Sponge: Entity " + std::to_string(i) +
                " has no position ('Pos', a List of three Doubles)");
  }
  std::optional<std::string> id = take_string(c, "Id");
  if (!id) return fail("Sponge: Entity " + std::to_string(i) + " has no 'Id' String");
  TESSRA_TRY_ASSIGN(nbt::Compound data, nested_data(c, "Entity", i));
  return Entity{*pos, std::move(*id), std::move(data)};
}

// Converts every compound of the list `name` (taken out of `holder`, or
// copied when other readers share the document) with `convert`, appending to
// `out`.
template <class T, class Convert>
Result<void> gather_list(nbt::Compound& holder, std::string_view name, std::vector<T>& out,
                         Convert convert, bool copy) {
  std::optional<nbt::Value> value = take_entry(holder, name, copy);
  if (!value) return {};
  auto* list = value->get<Kind::List>();
  if (list == nullptr || (list->element_kind != Kind::Compound && !list->empty())) {
    return fail("Sponge: '" + std::string(name) + "' is not a list of compounds");
  }
  // Not reserved: a list of empty compounds fails at its first entry, and
  // should not first claim room for every entry it declares.
  for (std::size_t i = 0; i < list->values.size(); ++i) {
    TESSRA_TRY_ASSIGN(T item, convert(std::move(list->values[i].as_compound()), i));
    out.push_back(std::move(item));
  }
  return {};
}

std::optional<std::array<std::int32_t, 3>> int_array_triple(const nbt::Compound& c,
                                                            std::string_view name) {
  const auto* a = c.get<Kind::IntArray>(name);
  if (a == nullptr || a->size() != 3) return std::nullopt;
  return std::array<std::int32_t, 3>{(*a)[0], (*a)[1], (*a)[2]};
}

}  // namespace

void SpongeSchematicInputStream::gather_extras(nbt::Compound& schematic) {
  SchematicExtras& x = extras_.building();
  const bool copy = source_.shared();
  if (const auto* version = schematic.get<Kind::Int>("DataVersion")) x.data_version = *version;
  x.offset = int_array_triple(schematic, "Offset");
  if (const auto* metadata = schematic.get<Kind::Compound>("Metadata")) {
    const auto* wx = metadata->get<Kind::Int>("WEOffsetX");
    const auto* wy = metadata->get<Kind::Int>("WEOffsetY");
    const auto* wz = metadata->get<Kind::Int>("WEOffsetZ");
    if (wx != nullptr && wy != nullptr && wz != nullptr)
      x.we_offset = std::array<std::int32_t, 3>{*wx, *wy, *wz};
  }

  Result<void> gathered;
  // The block data was found, so "Blocks", when present, is a compound.
  if (nbt::Value* blocks = schematic.find("Blocks")) {
    gathered = gather_list(blocks->as_compound(), "BlockEntities", x.block_entities,
                           nested_block_entity, copy);
    if (gathered) gathered = gather_list(schematic, "Entities", x.entities, nested_entity, copy);
  } else {
    const std::array<std::int32_t, 3> offset = x.offset.value_or(std::array<std::int32_t, 3>{});
    for (const char* name : {"BlockEntities", "TileEntities"}) {
      if (gathered) gathered = gather_list(schematic, name, x.block_entities, flat_block_entity, copy);
    }
    if (gathered) {
      gathered = gather_list(
          schematic, "Entities", x.entities,
          [&](nbt::Compound c, std::size_t i) { return flat_entity(std::move(c), i, offset); }, copy);
    }
  }
  if (!gathered) extras_.fail(std::move(gathered.error()));
}

Result<SharedExtras> SpongeSchematicInputStream::extras() {
  if (!header_read_) TESSRA_TRY(read_header());
  return extras_.get();
}

Result<void> SpongeSchematicInputStream::process_palette(const nbt::Compound& schematic) {
  if (!store_) return fail("Sponge: Blocks store not initialized before processing palette");
  TESSRA_TRY_ASSIGN(const nbt::Compound* container, blocks_container(schematic));
  const nbt::Value* value = (container != nullptr ? *container : schematic).find("Palette");
  if (value == nullptr) return fail("Sponge: Missing 'Palette' tag");
  const auto* palette = value->get<Kind::Compound>();
  if (palette == nullptr) return fail("Sponge: 'Palette' tag is not a Compound");

  std::unordered_map<std::int32_t, StateRef> states;
  states.reserve(palette->size());
  for (const nbt::Entry& entry : *palette) {
    const auto* index = entry.value.get<Kind::Int>();
    if (index == nullptr) return fail("Sponge: Palette entry value is not an Int");
    TESSRA_TRY_ASSIGN(StateRef state, BlockState::from_string(entry.name));
    states.insert_or_assign(*index, std::move(state));
  }
  store_->set_actual_palette(std::move(states));
  return {};
}

Result<void> SpongeSchematicInputStream::process_blocks(const nbt::Compound& schematic) {
  if (!boundary_) return fail("Sponge: Boundary not set before processing blocks");
  if (!store_) return fail("Sponge: Blocks store not initialized before processing blocks");
  TESSRA_TRY_ASSIGN(const nbt::Compound* container, blocks_container(schematic));
  const nbt::Value* value =
      container != nullptr ? container->find("Data") : schematic.find("BlockData");
  if (value == nullptr) {
    return fail(container != nullptr ? "Sponge: Missing 'Data' tag"
                                     : "Sponge: Missing 'BlockData' tag");
  }
  const auto* data = value->get<Kind::ByteArray>();
  if (data == nullptr) return fail("Sponge: 'BlockData' tag is not a ByteArray");
  const auto bytes = std::as_bytes(std::span(*data));

  // Malformed VarInts anywhere fail before any index is looked at. Checking
  // them in a pass of their own spares a list of every index (four bytes a
  // position) beside the document.
  std::uint64_t entries = 0;
  for (std::size_t at = 0; at < bytes.size(); ++entries) {
    if ((entries & kPollMask) == 0) TESSRA_TRY(check_interrupt());
    if (static_cast<std::uint8_t>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const VarIntDecoded d = decode_var_int(bytes.subspan(at));
    if (d.status == VarIntStatus::kTruncated)
      return fail("Sponge: VarInt array ended unexpectedly");
    if (d.status == VarIntStatus::kTooBig) return fail("Sponge: VarInt is too big");
    at += d.length;
  }

  const Boundary& box = *boundary_;
  const std::uint64_t volume = box.volume();
  // Beyond the volume the loop below fails before it numbers a position.
  covered_ = Covered::of(box, std::min(entries, volume));
  groups_.assign(static_cast<std::size_t>((covered_.total + 4095) / 4096), 0);
  const std::optional<std::int32_t> air = store_->state_to_temp_id(BlockState::air_rc());

  auto positions = std::make_unique<std::array<BlockPosition, kUnknownBlockBatch>>();
  auto ids = std::make_unique<std::array<std::int32_t, kUnknownBlockBatch>>();
  std::size_t batched = 0;
  std::uint64_t visited = 0;
  // The next position of the `YZX` walk: x fastest, then z, y slowest.
  BlockPosition next{0, 0, 0};
  // The number of `next` among the covered positions, kept in step with it.
  std::uint64_t next_number = 0;
  // Indices are checked to be non-negative first, so -1 matches none.
  const std::int32_t air_index = air.value_or(-1);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::int32_t index = next_index(bytes, at);
    if (index < 0)
      return fail("Sponge: Invalid block state index " + std::to_string(index) + " in block data");
    if (visited == volume)
      return fail("Sponge: Block data has more entries than expected from boundary");
    const BlockPosition here = next;
    const std::uint64_t here_number = next_number;
    if ((++visited & kPollMask) == 0) TESSRA_TRY(check_interrupt());
    if (++next.x == box.d_x) {
      next.x = 0;
      if (++next.z == box.d_z) {
        next.z = 0;
        ++next.y;
      }
      next_number = covered_.number_of(next);
    } else {
      next_number += covered_.size_of(static_cast<std::uint64_t>(here.x));
    }
    if (index == air_index) continue;

    const std::uint64_t group = here_number >> 6;
    groups_[group >> 6] |= std::uint64_t{1} << (group & 63);
    (*positions)[batched] = here;
    (*ids)[batched] = index;
    if (++batched == kUnknownBlockBatch) {
      if (auto stored = store_->set_unknown_blocks(*positions, *ids); !stored) {
        return fail("Sponge: Failed to copy block batch at pos " + here.to_string() + ": " +
                    stored.error().message);
      }
      batched = 0;
    }
  }
  for (std::size_t i = 0; i < batched; ++i) {
    if (auto stored = store_->set_unknown_block((*positions)[i], (*ids)[i]); !stored) {
      return fail("Sponge: Failed to copy final block batch at pos " + (*positions)[i].to_string() +
                  ": " + stored.error().message);
    }
  }
  return {};
}

Result<std::optional<Boundary>> SpongeSchematicInputStream::boundary() {
  if (!header_read_) TESSRA_TRY(read_header());
  return boundary_;
}

SpongeSchematicInputStream::Covered SpongeSchematicInputStream::Covered::of(
    const Boundary& box, std::uint64_t entries) noexcept {
  Covered c;
  c.total = entries;
  if (entries == 0) return c;
  // The entries fill whole layers (all x and z of one y), then whole rows
  // (all x of one z) of the next layer, then the first x of one more row.
  const auto d_x = static_cast<std::uint64_t>(box.d_x);
  c.d_z = static_cast<std::uint64_t>(box.d_z);
  const std::uint64_t layers = entries / (d_x * c.d_z);
  const std::uint64_t rest = entries % (d_x * c.d_z);
  c.per_column = layers * c.d_z + rest / d_x;
  c.extra = rest % d_x;
  return c;
}

BlockPosition SpongeSchematicInputStream::Covered::position_of(
    std::uint64_t k, std::uint64_t& left_in_column) const noexcept {
  std::uint64_t x;
  std::uint64_t offset;
  const std::uint64_t in_longer = extra * (per_column + 1);
  if (k < in_longer) {
    x = k / (per_column + 1);
    offset = k % (per_column + 1);
  } else {
    // Only reached while k < total, so these columns are not empty.
    x = extra + (k - in_longer) / per_column;
    offset = (k - in_longer) % per_column;
  }
  left_in_column = size_of(x) - offset;
  return BlockPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(offset / d_z),
                       static_cast<std::int32_t>(offset % d_z)};
}

std::uint64_t SpongeSchematicInputStream::next_stored_group(std::uint64_t k) const noexcept {
  const std::uint64_t group = k >> 6;
  std::size_t word = static_cast<std::size_t>(group >> 6);
  std::uint64_t bits = groups_[word] & (~std::uint64_t{0} << (group & 63));
  while (bits == 0) {
    if (++word == groups_.size()) return covered_.total;
    bits = groups_[word];
  }
  const std::uint64_t found =
      (static_cast<std::uint64_t>(word) << 6) + static_cast<std::uint64_t>(std::countr_zero(bits));
  return std::max(k, std::min(found << 6, covered_.total));
}

ReadResult SpongeSchematicInputStream::read(std::vector<Block>& blocks, std::size_t limit) {
  if (!header_read_) TESSRA_TRY(read_header());
  if (!boundary_ || !store_) return fail("Sponge: Header not properly read");
  if (limit == 0) return std::optional<std::size_t>(0);

  const std::int32_t d_z = boundary_->d_z;
  std::size_t appended = 0;
  const BlockState* last_state = nullptr;
  bool last_is_air = false;
  while (cursor_ < covered_.total) {
    if (!group_stored(cursor_ >> 6)) {
      cursor_ = next_stored_group(cursor_);
      continue;
    }
    const std::uint64_t group_end = std::min(((cursor_ >> 6) + 1) << 6, covered_.total);
    std::uint64_t left = 0;
    BlockPosition p = covered_.position_of(cursor_, left);
    while (cursor_ < group_end) {
      TESSRA_TRY_ASSIGN(std::optional<StateRef> state, store_->block_at(p));
      ++cursor_;
      if (state) {
        // Neighbours mostly share one state object: its test by name is
        // done once per run of it.
        if (state->get() != last_state) {
          last_state = state->get();
          last_is_air = last_state->is_air();
        }
        if (!last_is_air) {
          blocks.push_back(Block{p, std::move(*state)});
          if (++appended == limit) return std::optional<std::size_t>(appended);
        }
      }
      if (--left == 0) {
        if (cursor_ < group_end) p = covered_.position_of(cursor_, left);
      } else if (++p.z == d_z) {
        p.z = 0;
        ++p.y;
      }
    }
  }
  if (appended == 0) return ReadResult(kEndOfStream);
  return std::optional<std::size_t>(appended);
}

// ---------------------------------------------------------------------------
// Direct path into a block volume: the document is checked as `read_header`
// checks it, and the block data goes from its VarInts straight into the
// volume's indices. Anything unusual in the block data (a malformed VarInt,
// a negative index, more entries than positions, more distinct indices than
// a store holds) hands the document to `process_blocks`, which reports it
// exactly as a read would, or stores it for the block stream.

Result<void> SpongeSchematicInputStream::fill_volume(BlockVolume& volume, const VolumeOptions& options) {
  if (header_read_) return SchematicInputStream::fill_volume(volume, options);
  TESSRA_TRY_ASSIGN(const bool direct, read_into(volume, options));
  if (!direct) {
    volume = BlockVolume();
    return SchematicInputStream::fill_volume(volume, options);
  }
  return volume.finish(options);
}

// True when the volume holds the blocks; false when they went to the store.
Result<bool> SpongeSchematicInputStream::read_into(BlockVolume& volume, const VolumeOptions& options) {
  nbt::Value holder;
  TESSRA_TRY_ASSIGN(nbt::Value* document, decode_document(holder));
  TESSRA_TRY_ASSIGN(nbt::Compound* schematic, schematic_of(*document));
  TESSRA_TRY(read_box(*schematic));

  // The palette as `process_palette` builds it.
  std::unordered_map<std::int32_t, StateRef> states;
  auto palette = [&]() -> Result<void> {
    TESSRA_TRY_ASSIGN(const nbt::Compound* container, blocks_container(*schematic));
    const nbt::Value* value = (container != nullptr ? *container : *schematic).find("Palette");
    if (value == nullptr) return fail("Sponge: Missing 'Palette' tag");
    const auto* entries = value->get<Kind::Compound>();
    if (entries == nullptr) return fail("Sponge: 'Palette' tag is not a Compound");
    states.reserve(entries->size());
    for (const nbt::Entry& entry : *entries) {
      const auto* index = entry.value.get<Kind::Int>();
      if (index == nullptr) return fail("Sponge: Palette entry value is not an Int");
      TESSRA_TRY_ASSIGN(StateRef state, BlockState::from_string(entry.name));
      states.insert_or_assign(*index, std::move(state));
    }
    return {};
  }();
  if (!palette) return fail("Sponge: Failed to process palette: " + palette.error().message);

  auto filled = fill_indices(*schematic, states, volume, options);
  if (!filled) {
    if (filled.error().message == kInterrupted || volume.size_refused()) return std::unexpected(filled.error());
    return fail("Sponge: Failed to process blocks: " + filled.error().message);
  }
  if (!*filled) {
    store_->set_actual_palette(std::move(states));
    if (auto done = process_blocks(*schematic); !done) {
      return fail("Sponge: Failed to process blocks: " + done.error().message);
    }
  } else {
    // Every block went to the volume; the empty store tells `read` so.
    store_->set_actual_palette({});
  }
  // As `read_header`: the gzip trailer is checked at the end of the stream.
  if (auto rest = source_.skip_to_end(); !rest)
    return fail("Sponge: Failed to read NBT data: " + rest.error().message);
  header_read_ = true;
  gather_extras(*schematic);
  source_.release();
  return *filled;
}

// False when the block data needs the slow path of `process_blocks`.
Result<bool> SpongeSchematicInputStream::fill_indices(const nbt::Compound& schematic,
                                                      const std::unordered_map<std::int32_t, StateRef>& palette,
                                                      BlockVolume& volume, const VolumeOptions& options) {
  TESSRA_TRY_ASSIGN(const nbt::Compound* container, blocks_container(schematic));
  const nbt::Value* value = container != nullptr ? container->find("Data") : schematic.find("BlockData");
  if (value == nullptr) return fail(container != nullptr ? "Sponge: Missing 'Data' tag" : "Sponge: Missing 'BlockData' tag");
  const auto* data = value->get<Kind::ByteArray>();
  if (data == nullptr) return fail("Sponge: 'BlockData' tag is not a ByteArray");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data->data());
  const std::size_t n = data->size();

  const Boundary& box = *boundary_;
  const std::uint64_t positions = box.volume();
  // A box over the limit is refused only once its data is known to be sound.
  if (auto fits = volume.check_size(box, options); !fits) {
    if (positions != 0 && n != 0) return false;
    return std::unexpected(fits.error());
  }
  TESSRA_TRY(volume.allocate(box, options));
  if (positions == 0) return n == 0;
  // At least a byte per position is there: the whole volume will be written.
  if (n >= positions) volume.expect_dense(0, positions);

  IndexTable table(palette, volume);
  const auto d_x = static_cast<std::uint64_t>(box.d_x);
  const auto d_z = static_cast<std::uint64_t>(box.d_z);
  const std::uint64_t step_x = static_cast<std::uint64_t>(box.d_y) * d_z;
  std::uint16_t* grid = volume.data16();
  // Entries run x fastest, then z, then y; the volume lays out z fastest.
  // Up to kTile rows of entries (one y, consecutive z) are decoded into a
  // tile first, then written out as one run of kTile indices per x, so the
  // volume is written in whole cache lines instead of one index per line.
  constexpr std::uint64_t kTile = 32;
  std::vector<std::uint16_t> tile(static_cast<std::size_t>(kTile * d_x));
  std::uint64_t z = 0, y = 0;
  std::uint64_t since_poll = 0;
  const std::uint8_t* p = bytes;
  const std::uint8_t* const end = bytes + n;
  while (p != end) {
    // Every position has its entry; more entries are the slow path's fault to report.
    if (y == static_cast<std::uint64_t>(box.d_y)) return false;
    if ((since_poll += kTile * d_x) >= kVolumePollInterval) {
      since_poll = 0;
      TESSRA_TRY(options.poll());
    }
    // One tile: rows of this layer from z on.
    const std::uint64_t rows = std::min(kTile, d_z - z);
    std::uint64_t row = 0;
    std::uint64_t width = d_x;  // entries in the last row decoded
    std::uint32_t any = 0;
    for (; row < rows && p != end; ++row) {
      std::uint16_t* out = tile.data() + row * d_x;
      const RowDecoded r = decode_row(p, end, out, out + d_x, table);
      if (!r.ok) return false;
      any |= r.any;
      width = static_cast<std::uint64_t>(r.out - out);
      if (width < d_x) break;  // the data ended inside this row
    }
    if (table.too_many()) return false;
    // A tile of air leaves the volume's zeros untouched.
    if (any != 0) {
      // Rows [0, row) are complete; row `row` holds `width` entries when short.
      const std::uint64_t partial = width < d_x ? width : 0;
      std::uint16_t* base = grid + y * d_z + z;
      for (std::uint64_t x = 0; x < d_x; ++x) {
        std::uint16_t* out = base + x * step_x;
        const std::uint16_t* in = tile.data() + x;
        const std::uint64_t height = row + (x < partial ? 1 : 0);
        for (std::uint64_t k = 0; k < height; ++k) out[k] = in[k * d_x];
      }
    }
    if (width < d_x || p == end) break;
    z += rows;
    if (z == d_z) {
      z = 0;
      ++y;
    }
  }
  // Entries fill whole layers of y first: every x slab is written up to the
  // layer the data ended in.
  const std::uint64_t layers = std::min<std::uint64_t>(static_cast<std::uint64_t>(box.d_y), y + 1);
  for (std::uint64_t sx = 0; sx < d_x; ++sx) volume.mark_range(sx * step_x, sx * step_x + layers * d_z);
  return true;
}

}  // namespace tessra
