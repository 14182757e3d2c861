#include "formats/litematica/litematic_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "common/observer.hpp"
#include "nbt/encode.hpp"
#include "nbt/palette.hpp"
#include "render/render.hpp"

namespace tessra {

namespace {

constexpr auto kIntMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
// Slot values are id + 1 and ids stay below the pages' limit; with air the
// palette then holds at most 65536 entries.
constexpr std::size_t kMaxIds = kMaxPaletteEntries;

// Litematica counts positions in Ints (the metadata's volume among them).
bool is_plain_air(const BlockState& state) noexcept {
  return state.name() == "minecraft:air" && state.properties().empty();
}

Result<void> write_xyz(nbt::Writer& w, std::string_view name, std::int32_t x, std::int32_t y,
                       std::int32_t z) {
  TESSRA_TRY(w.begin_compound(name));
  TESSRA_TRY(w.write_int("x", x));
  TESSRA_TRY(w.write_int("y", y));
  TESSRA_TRY(w.write_int("z", z));
  return w.end_compound();
}

// The picture Litematica's file browser shows: a square of ARGB Ints, row
// by row from the top, as large as the ones it makes itself.
constexpr std::uint32_t kPreviewSize = 140;
// Cells the picture is drawn from, at most: a larger box is drawn in cubes of
// `step` blocks, which a picture this small cannot tell apart.
constexpr std::uint64_t kPreviewCells = std::uint64_t{1} << 20;
// Blocks of a box drawn in cubes that are also listed one by one, so that a
// few blocks in a vast box are drawn block by block.
constexpr std::size_t kPreviewListed = std::size_t{1} << 18;

// What the picture is drawn from, gathered during the packing walk: each cell
// keeps the last block the walk meets in it, the top one, nearest the viewer.
class PreviewCells {
 public:
  explicit PreviewCells(const Boundary& box) : d_{box.d_x, box.d_y, box.d_z} {
    const auto cells = [&](std::int64_t s) {
      std::uint64_t n = 1;
      for (const std::int64_t d : d_) n *= static_cast<std::uint64_t>((d + s - 1) / s);
      return n;
    };
    while (cells(step_) > kPreviewCells) ++step_;
    for (std::size_t i = 0; i < 3; ++i) cells_[i] = (d_[i] + step_ - 1) / step_;
    grid_.resize(static_cast<std::size_t>(cells(step_)));
    x_offset_.resize(static_cast<std::size_t>(d_[0]));
    for (std::int64_t dx = 0; dx < d_[0]; ++dx)
      x_offset_[static_cast<std::size_t>(dx)] =
          static_cast<std::size_t>((dx / step_) * cells_[1] * cells_[2]);
  }

  void start_row(std::int64_t dy, std::int64_t dz) noexcept {
    dy_ = dy;
    dz_ = dz;
    row_offset_ = static_cast<std::size_t>((dy / step_) * cells_[2] + dz / step_);
  }
  /// A block of palette index `index` (not air) at (dx, dy_, dz_).
  void add(std::int64_t dx, std::uint32_t index) {
    grid_[x_offset_[static_cast<std::size_t>(dx)] + row_offset_] = index;
    if (step_ > 1 && listed_.size() < kPreviewListed)
      listed_.push_back({static_cast<std::uint32_t>(dx), static_cast<std::uint32_t>(dy_),
                         static_cast<std::uint32_t>(dz_), index});
  }

  /// The picture's ARGB Ints, of `blocks` blocks in all (all listed when
  /// there are few enough).
  [[nodiscard]] Result<std::vector<std::int32_t>> draw(std::span<const std::string_view> palette,
                                                       std::uint64_t blocks) const {
    std::vector<std::uint32_t> exact;
    std::array<std::int64_t, 3> size = cells_;
    const std::uint32_t* cells = grid_.data();
    if (step_ > 1 && blocks <= listed_.size()) {
      // Only the listed blocks' own box, block by block, when it is small enough.
      std::array<std::uint32_t, 3> lo{UINT32_MAX, UINT32_MAX, UINT32_MAX}, hi{};
      for (const Listed& b : listed_) {
        const std::array<std::uint32_t, 3> at{b.x, b.y, b.z};
        for (std::size_t i = 0; i < 3; ++i) {
          lo[i] = std::min(lo[i], at[i]);
          hi[i] = std::max(hi[i], at[i]);
        }
      }
      std::array<std::int64_t, 3> extent{};
      std::uint64_t volume = 1;
      for (std::size_t i = 0; i < 3; ++i) {
        extent[i] = static_cast<std::int64_t>(hi[i] - lo[i]) + 1;
        volume *= static_cast<std::uint64_t>(extent[i]);
      }
      if (volume <= kPreviewCells) {
        exact.assign(static_cast<std::size_t>(volume), 0);
        for (const Listed& b : listed_) {
          exact[static_cast<std::size_t>(((std::int64_t{b.x - lo[0]} * extent[1]) + (b.y - lo[1])) *
                                             extent[2] +
                                         (b.z - lo[2]))] = b.index;
        }
        size = extent;
        cells = exact.data();
      }
    }
    TESSRA_TRY_ASSIGN(
        RenderImage image,
        render_blocks(palette, cells, 4, static_cast<std::uint32_t>(size[0]),
                      static_cast<std::uint32_t>(size[1]), static_cast<std::uint32_t>(size[2]),
                      RenderView::Iso, kPreviewSize));
    std::vector<std::int32_t> argb(static_cast<std::size_t>(image.width) * image.height);
    for (std::size_t i = 0; i < argb.size(); ++i) {
      const std::uint8_t* px = &image.rgba[i * 4];
      argb[i] =
          static_cast<std::int32_t>((std::uint32_t{px[3]} << 24) | (std::uint32_t{px[0]} << 16) |
                                    (std::uint32_t{px[1]} << 8) | std::uint32_t{px[2]});
    }
    return argb;
  }

 private:
  struct Listed {
    std::uint32_t x, y, z, index;
  };
  std::array<std::int64_t, 3> d_;
  std::int64_t step_ = 1;
  std::array<std::int64_t, 3> cells_{};
  std::vector<std::uint32_t> grid_;
  std::vector<std::size_t> x_offset_;
  std::int64_t dy_ = 0, dz_ = 0;
  std::size_t row_offset_ = 0;
  std::vector<Listed> listed_;
};

}  // namespace

LitematicSchematicOutputStream::LitematicSchematicOutputStream(std::unique_ptr<BufferedWriter> sink,
                                                               Boundary boundary,
                                                               std::string region_name,
                                                               std::int32_t data_version,
                                                               std::optional<std::int64_t> time_ms)
    : sink_(std::move(sink)),
      boundary_(boundary),
      region_name_(std::move(region_name)),
      data_version_(data_version),
      time_ms_(time_ms),
      grid_(PageGrid::extents_for(boundary), AxisOrder::YZX) {}

Result<void> LitematicSchematicOutputStream::check_box(const Boundary& b) {
  if (b.d_x < 0 || b.d_y < 0 || b.d_z < 0) {
    return fail("Litematic: Boundary " + b.to_string() + " has a negative size");
  }
  if (b.volume() > kIntMax) {
    return fail("Litematic: Boundary " + b.to_string() + " holds " + std::to_string(b.volume()) +
                " positions, more than the " + std::to_string(kIntMax) + " a region can hold");
  }
  return {};
}

Result<std::uint16_t> LitematicSchematicOutputStream::id_of(const StateRef& state) {
  const std::optional<std::uint32_t> id = states_.index_within(state, kMaxIds);
  if (!id) {
    return fail("Litematic: More than " + std::to_string(kMaxIds) +
                " distinct block states besides air");
  }
  return static_cast<std::uint16_t>(*id);
}

Result<void> LitematicSchematicOutputStream::write(std::span<const Block> blocks) {
  TESSRA_TRY(check_box(boundary_));
  for (const Block& b : blocks) {
    const BlockPosition p = b.position;
    if (!boundary_.contains(p)) {
      return fail("Litematic: Block at " + p.to_string() + " lies outside the boundary " +
                  boundary_.to_string());
    }
    const BlockPosition local = grid_.local(p);
    if (is_plain_air(*b.state)) {
      // Air is what an empty slot holds already.
      if (ArrayPage* page = grid_.find(p); page && page->load(local.x, local.y, local.z))
        TESSRA_TRY(page->erase(local.x, local.y, local.z));
      continue;
    }
    TESSRA_TRY_ASSIGN(const std::uint16_t id, id_of(b.state));
    TESSRA_TRY(grid_.find_or_create(p).store(local.x, local.y, local.z, id));
  }
  return {};
}

template <class IndexAt>
Result<void> LitematicSchematicOutputStream::pack_and_finish(IndexAt&& index_at) {
  dropped_ = DroppedExtras{};
  dropped_.biomes = extras().biomes != nullptr;
  if (auto fine = states_.refusal(); !fine) return fail("Litematic: " + fine.error().message);
  const Boundary& box = boundary_;
  // Palette index 0 is air; id i is index i + 1.
  const std::vector<StateRef>& states = states_.states();
  const std::size_t palette_size = states.size() + 1;
  const int bits = std::max(2, static_cast<int>(std::bit_width(palette_size - 1)));
  const std::uint64_t volume = box.volume();
  std::vector<std::int64_t> longs(
      static_cast<std::size_t>((volume * static_cast<std::uint64_t>(bits) + 63) / 64));
  // Which indices Litematica counts as blocks (every state but the air ones).
  std::vector<bool> counted(palette_size, false);
  for (std::size_t i = 0; i < states.size(); ++i) counted[i + 1] = !states[i]->is_air();

  // A picture is drawn unless asked not to or the source brings its own.
  const bool own_picture = extras().metadata.own_format == "litematic" &&
                           extras().metadata.own.contains("PreviewImageData");
  const bool drawing = preview_ && !own_picture;
  std::optional<PreviewCells> preview;
  if (drawing) preview.emplace(box);

  std::uint64_t non_air = 0;
  std::uint64_t word = 0;
  unsigned filled = 0;
  std::size_t next = 0;
  const auto shift = static_cast<unsigned>(bits);
  auto put = [&](std::uint64_t index) {
    word |= index << filled;
    filled += shift;
    if (filled >= 64) {
      longs[next++] = static_cast<std::int64_t>(word);
      filled -= 64;
      // The bits of `index` that did not fit start the next long.
      word = filled == 0 ? 0 : index >> (shift - filled);
    }
  };
  for (std::int64_t dy = 0; dy < box.d_y; ++dy) {
    TESSRA_TRY(check_interrupt());
    for (std::int64_t dz = 0; dz < box.d_z; ++dz) {
      if (preview) preview->start_row(dy, dz);
      for (std::int64_t dx = 0; dx < box.d_x; ++dx) {
        const std::uint64_t index = index_at(dx, dy, dz);
        if (counted[index]) {
          ++non_air;
          if (preview) preview->add(dx, static_cast<std::uint32_t>(index));
        }
        put(index);
      }
    }
  }
  if (filled > 0) longs[next] = static_cast<std::int64_t>(word);

  std::vector<std::int32_t> picture;
  if (preview && non_air > 0) {
    std::vector<std::string_view> palette{"minecraft:air"};
    for (const std::string& text : states_.texts()) palette.push_back(text);
    TESSRA_TRY_ASSIGN(picture, preview->draw(palette, non_air));
  }

  // The sink is finished after a failure too, as the other writers do; the
  // first failure is the one reported.
  const auto encoded = encode(longs, non_air, picture);
  const auto finished = sink_->finish();
  if (!encoded) return fail("Litematic: Failed to write NBT: " + encoded.error().message);
  if (!finished) return fail("Litematic: Failed to write NBT: " + finished.error().message);
  return {};
}

Result<void> LitematicSchematicOutputStream::complete() {
  TESSRA_TRY(check_box(boundary_));
  const Boundary& box = boundary_;
  // Cave and void air listed by a structure source stay where no block was
  // given; plain air is what every other empty position holds anyway.
  for (const SpecialAir& air : special_air(extras())) {
    TESSRA_TRY_ASSIGN(const std::uint16_t id, id_of(air.state));
    Result<void> placed;
    air.positions->for_each([&](BlockPosition p) {
      if (!placed || !box.contains(p)) return;
      const BlockPosition local = grid_.local(p);
      ArrayPage& page = grid_.find_or_create(p);
      if (!page.load(local.x, local.y, local.z)) placed = page.store(local.x, local.y, local.z, id);
    });
    TESSRA_TRY(placed);
  }
  // Walked by offsets so that every row keeps its entries even where
  // coordinates would pass the largest 32-bit value; no block can lie there.
  const std::int64_t int_max = std::numeric_limits<std::int32_t>::max();
  return pack_and_finish([&](std::int64_t dx, std::int64_t dy, std::int64_t dz) -> std::uint64_t {
    const std::int64_t x = box.min_x + dx;
    const std::int64_t y = box.min_y + dy;
    const std::int64_t z = box.min_z + dz;
    if (x > int_max || y > int_max || z > int_max) return 0;
    const BlockPosition p{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                          static_cast<std::int32_t>(z)};
    const ArrayPage* page = grid_.find(p);
    if (page == nullptr) return 0;
    const BlockPosition local = grid_.local(p);
    // Id i is palette index i + 1.
    if (const auto slot = page->load(local.x, local.y, local.z)) return *slot + 1u;
    return 0;
  });
}

Result<void> LitematicSchematicOutputStream::write_volume(const BlockVolume& volume,
                                                          const VolumeOptions& options) {
  if (!(volume.box() == boundary_) || !states_.empty())
    return SchematicOutputStream::write_volume(volume, options);
  TESSRA_TRY(check_box(boundary_));
  const std::vector<StateRef> states = volume.block_states();
  // Each entry's palette index, given at its first use in `XYZ` order as the
  // block stream would give it (null and air entries: 0).
  constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> index_of_entry(states.size(), kUnseen);
  return volume.visit([&](const auto* grid) -> Result<void> {
    for (std::uint64_t i = 0; i < volume.size(); ++i) {
      if ((i & (kVolumePollInterval - 1)) == 0) TESSRA_TRY(options.poll());
      const std::uint64_t entry = grid[i];
      if (entry >= states.size()) {
        return fail("Index " + std::to_string(entry) + " at " + volume.position_of(i).to_string() +
                    " is outside the palette of " + std::to_string(states.size()) + " entries");
      }
      std::uint32_t& index = index_of_entry[entry];
      if (index != kUnseen) continue;
      if (!states[entry]) {
        index = 0;
        continue;
      }
      TESSRA_TRY_ASSIGN(const std::uint16_t id, id_of(states[entry]));
      index = id + 1u;
    }
    // Cave and void air listed by a structure source, at positions without
    // a block, numbered after the blocks as `complete` numbers them.
    const std::vector<SpecialAir> special = special_air(extras());
    std::vector<std::uint32_t> special_index;
    for (const SpecialAir& air : special) {
      TESSRA_TRY_ASSIGN(const std::uint16_t id, id_of(air.state));
      special_index.push_back(id + 1u);
    }
    const auto with_special_air = [&](std::uint32_t index, std::int64_t dx, std::int64_t dy,
                                      std::int64_t dz) -> std::uint32_t {
      if (index != 0 || special.empty()) return index;
      const BlockPosition p{static_cast<std::int32_t>(boundary_.min_x + dx),
                            static_cast<std::int32_t>(boundary_.min_y + dy),
                            static_cast<std::int32_t>(boundary_.min_z + dz)};
      for (std::size_t i = 0; i < special.size(); ++i)
        if (special[i].positions->contains(p)) return special_index[i];
      return 0;
    };
    const auto d_x = static_cast<std::uint64_t>(boundary_.d_x);
    const auto d_y = static_cast<std::uint64_t>(boundary_.d_y);
    const auto d_z = static_cast<std::uint64_t>(boundary_.d_z);
    // The walk has x fastest and the volume z fastest: rows are gathered a
    // tile of 16 z values per x at a time, read as neighbours, rather than
    // one index per cache line.
    constexpr std::uint64_t kTile = 16;
    std::vector<std::uint32_t> tile(static_cast<std::size_t>(kTile * d_x));
    return pack_and_finish([&](std::int64_t dx, std::int64_t dy, std::int64_t dz) -> std::uint64_t {
      const auto x = static_cast<std::uint64_t>(dx);
      const auto z = static_cast<std::uint64_t>(dz);
      const std::uint64_t k = z % kTile;
      if (x == 0 && k == 0) {
        const std::uint64_t rows = std::min(kTile, d_z - z);
        for (std::uint64_t gx = 0; gx < d_x; ++gx) {
          const auto* from = grid + (gx * d_y + static_cast<std::uint64_t>(dy)) * d_z + z;
          for (std::uint64_t r = 0; r < rows; ++r) tile[r * d_x + gx] = index_of_entry[from[r]];
        }
      }
      return with_special_air(tile[k * d_x + x], dx, dy, dz);
    });
  });
}

nbt::Value LitematicSchematicOutputStream::block_entity_list() {
  const Boundary& box = boundary_;
  std::vector<nbt::Value> out;
  out.reserve(extras().block_entities.size());
  for (const BlockEntity& be : extras().block_entities) {
    // From the region's lowest corner, as the blocks are placed.
    const auto p = offset_in_box(be.position, box);
    if (!p) {
      ++dropped_.block_entities;
      continue;
    }
    nbt::Compound c;
    c.set("x", nbt::Value::of_int((*p)[0]));
    c.set("y", nbt::Value::of_int((*p)[1]));
    c.set("z", nbt::Value::of_int((*p)[2]));
    // An empty id is one the source did not store either.
    if (!be.id.empty()) c.set("id", nbt::Value::of_string(be.id));
    append_except(c, be.data, {"x", "y", "z", "id"});
    out.push_back(nbt::Value::of_compound(std::move(c)));
  }
  return nbt::Value::of_list(nbt::List{nbt::Kind::Compound, std::move(out)});
}

nbt::Value LitematicSchematicOutputStream::entity_list() const {
  const std::array<std::int32_t, 3> corner{boundary_.min_x, boundary_.min_y, boundary_.min_z};
  std::vector<nbt::Value> out;
  out.reserve(extras().entities.size());
  for (const Entity& e : extras().entities) {
    // The region's "Position" is its lowest corner here, since its sizes
    // are positive; unmoved axes keep their exact bits.
    std::array<double, 3> pos = e.position;
    for (std::size_t i = 0; i < 3; ++i)
      if (corner[i] != 0) pos[i] -= static_cast<double>(corner[i]);
    nbt::Compound c;
    c.set("id", nbt::Value::of_string(e.id));
    append_except(c, e.data, {"id"});
    // Litematica places an entity by its "Pos"; one kept from the source
    // is replaced where it stands.
    c.set("Pos", double_list(pos));
    out.push_back(nbt::Value::of_compound(std::move(c)));
  }
  return nbt::Value::of_list(nbt::List{nbt::Kind::Compound, std::move(out)});
}

Result<void> LitematicSchematicOutputStream::encode(const std::vector<std::int64_t>& longs,
                                                    std::uint64_t non_air,
                                                    std::span<const std::int32_t> picture) {
  const Boundary& box = boundary_;
  const std::int64_t now =
      time_ms_.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  nbt::Writer w(*sink_);
  TESSRA_TRY(w.begin_compound(""));
  TESSRA_TRY(w.write_int("MinecraftDataVersion", extras().data_version_or(data_version_)));
  TESSRA_TRY(w.write_int("Version", kLitematicVersion));
  const Metadata& m = extras().metadata;
  TESSRA_TRY(w.begin_compound("Metadata"));
  TESSRA_TRY(w.write_string("Name", m.name.value_or(region_name_)));
  TESSRA_TRY(w.write_string("Author", m.author.value_or("")));
  TESSRA_TRY(w.write_string("Description", m.description.value_or("")));
  TESSRA_TRY(w.write_int("RegionCount", 1));
  TESSRA_TRY(w.write_int("TotalBlocks", static_cast<std::int32_t>(non_air)));
  TESSRA_TRY(w.write_int("TotalVolume", static_cast<std::int32_t>(box.volume())));
  TESSRA_TRY(w.write_long("TimeCreated", m.created.value_or(now)));
  TESSRA_TRY(w.write_long("TimeModified", m.modified.value_or(now)));
  TESSRA_TRY(write_xyz(w, "EnclosingSize", box.d_x, box.d_y, box.d_z));
  if (!picture.empty()) TESSRA_TRY(w.write_int_array("PreviewImageData", picture));
  // Another format's own entries mean nothing here.
  if (m.own_format == "litematic") {
    nbt::Compound own;
    append_except(own, m.own,
                  {"Name", "Author", "Description", "RegionCount", "TotalBlocks", "TotalVolume",
                   "TimeCreated", "TimeModified", "EnclosingSize"});
    for (const nbt::Entry& e : own) TESSRA_TRY(w.write_value(e.name, e.value));
  }
  TESSRA_TRY(w.end_compound());

  TESSRA_TRY(w.begin_compound("Regions"));
  TESSRA_TRY(w.begin_compound(region_name_));
  TESSRA_TRY(write_xyz(w, "Position", box.min_x, box.min_y, box.min_z));
  TESSRA_TRY(write_xyz(w, "Size", box.d_x, box.d_y, box.d_z));
  TESSRA_TRY(
      write_palette_list(w, "BlockStatePalette", states_.states(), BlockState::air_rc().get()));
  TESSRA_TRY(w.write_long_array("BlockStates", longs));
  const nbt::Value lists[] = {block_entity_list(), entity_list()};
  const char* const names[] = {"TileEntities", "Entities"};
  for (std::size_t i = 0; i < 2; ++i) {
    if (lists[i].as_list().empty()) {
      TESSRA_TRY(w.begin_list(names[i], nbt::Kind::Compound, 0));
      TESSRA_TRY(w.end_list());
    } else {
      TESSRA_TRY(w.write_value(names[i], lists[i]));
    }
  }
  // Scheduled ticks are not carried over.
  for (const char* name : {"PendingBlockTicks", "PendingFluidTicks"}) {
    TESSRA_TRY(w.begin_list(name, nbt::Kind::Compound, 0));
    TESSRA_TRY(w.end_list());
  }
  TESSRA_TRY(w.end_compound());
  TESSRA_TRY(w.end_compound());
  return w.end_compound();
}

}  // namespace tessra
