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

// Only what is read below is stored: a structure file's lists met during
// detection cost no memory.
constexpr std::string_view kKeys[] = {
    "Schematic",    "Width",   "Height",   "Length",       "Palette",  "BlockData",
    "Blocks",       "Offset",  "Metadata", "DataVersion",  "Entities", "BlockEntities",
    "TileEntities", "Version", "Biomes",   "BiomePalette", "BiomeData"};

// A failed document leaves the rest of the stream to the next request.
constexpr DocumentRules kRules{"Sponge: ", kKeys, "Schematic", AfterFailure::kReadAgain, {}};

}  // namespace

const std::span<const std::string_view> SpongeSchematicInputStream::kDocumentKeys = kKeys;

SpongeSchematicInputStream::SpongeSchematicInputStream(std::unique_ptr<BufferedReader> source)
    : DocumentReader(std::move(source), kRules) {}

SpongeSchematicInputStream::SpongeSchematicInputStream(Rc<SharedDocument> document)
    : DocumentReader(std::move(document), kRules) {}

Result<void> SpongeSchematicInputStream::take_document(nbt::Value& document) {
  TESSRA_TRY_ASSIGN(nbt::Compound * schematic, schematic_of(document));
  TESSRA_TRY(read_box(*schematic));
  if (auto done = process_palette(*schematic); !done) {
    return fail("Sponge: Failed to process palette: " + done.error().message);
  }
  if (auto done = process_blocks(*schematic); !done) {
    return fail("Sponge: Failed to process blocks: " + done.error().message);
  }
  return {};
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

// An error when the entry is there but is no compound.
Result<const nbt::Compound*> SpongeSchematicInputStream::blocks_container(
    const nbt::Compound& schematic) {
  const nbt::Value* blocks = schematic.find("Blocks");
  if (blocks == nullptr) return nullptr;
  const auto* container = blocks->get<Kind::Compound>();
  if (container == nullptr) return fail("Sponge: 'Blocks' tag is not a Compound");
  return container;
}

Result<SpongeSchematicInputStream::Palette> SpongeSchematicInputStream::read_palette(
    const nbt::Compound& schematic) {
  TESSRA_TRY_ASSIGN(const nbt::Compound* container, blocks_container(schematic));
  const nbt::Value* value = (container != nullptr ? *container : schematic).find("Palette");
  if (value == nullptr) return fail("Sponge: Missing 'Palette' tag");
  const auto* palette = value->get<Kind::Compound>();
  if (palette == nullptr) return fail("Sponge: 'Palette' tag is not a Compound");

  Palette states;
  states.reserve(palette->size());
  for (const nbt::Entry& entry : *palette) {
    const auto* index = entry.value.get<Kind::Int>();
    if (index == nullptr) return fail("Sponge: Palette entry value is not an Int");
    TESSRA_TRY_ASSIGN(StateRef state, BlockState::from_stored_text(entry.name));
    states.insert_or_assign(*index, std::move(state));
  }
  return states;
}

Result<const nbt::ByteArray*> SpongeSchematicInputStream::block_data(
    const nbt::Compound& schematic) {
  TESSRA_TRY_ASSIGN(const nbt::Compound* container, blocks_container(schematic));
  const nbt::Value* value =
      container != nullptr ? container->find("Data") : schematic.find("BlockData");
  if (value == nullptr) {
    return fail(container != nullptr ? "Sponge: Missing 'Data' tag"
                                     : "Sponge: Missing 'BlockData' tag");
  }
  const auto* data = value->get<Kind::ByteArray>();
  if (data == nullptr) return fail("Sponge: 'BlockData' tag is not a ByteArray");
  return data;
}

Result<void> SpongeSchematicInputStream::read_box(const nbt::Compound& schematic) {
  const auto* height = schematic.get<Kind::Short>("Height");
  if (height == nullptr) return fail("Sponge: Missing or invalid 'Height' tag");
  const auto* length = schematic.get<Kind::Short>("Length");
  if (length == nullptr) return fail("Sponge: Missing or invalid 'Length' tag");
  const auto* width = schematic.get<Kind::Short>("Width");
  if (width == nullptr) return fail("Sponge: Missing or invalid 'Width' tag");

  set_boundary(Boundary{0, 0, 0, *width, *height, *length});
  // Block data fills the box a layer at a time (x fastest, then z), and may
  // stop after any layer: pages two layers high keep a box filled one layer
  // deep at a few bytes per byte of data.
  store_ =
      LazyPaletteBlockStoreWrapper::empty_fixed_from_size(*width, *height, *length, {32, 2, 32});
  covered_ = Covered{};
  groups_.clear();
  return {};
}

Result<void> SpongeSchematicInputStream::process_palette(const nbt::Compound& schematic) {
  if (!store_) return fail("Sponge: Blocks store not initialized before processing palette");
  TESSRA_TRY_ASSIGN(Palette states, read_palette(schematic));
  store_->set_actual_palette(std::move(states));
  return {};
}

Result<void> SpongeSchematicInputStream::process_blocks(const nbt::Compound& schematic) {
  if (!known_boundary()) return fail("Sponge: Boundary not set before processing blocks");
  if (!store_) return fail("Sponge: Blocks store not initialized before processing blocks");
  TESSRA_TRY_ASSIGN(const nbt::ByteArray* data, block_data(schematic));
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

  const Boundary& box = *known_boundary();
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
  TESSRA_TRY(ensure_read());
  if (!known_boundary() || !store_) return fail("Sponge: Header not properly read");
  if (limit == 0) return std::optional<std::size_t>(0);

  const std::int32_t d_z = known_boundary()->d_z;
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

}  // namespace tessra
