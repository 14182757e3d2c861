#include "formats/structure/structure_reader.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tessra {

namespace {

constexpr std::int32_t kCellShift = 4;
constexpr std::int64_t kCellSize = std::int64_t{1} << kCellShift;
// Entries that share one long name and differ in a short property would each
// cost the whole name: the distinct states of a palette are bounded as the
// TRQ reader's are.
constexpr std::uint64_t kMaxPaletteBytes = std::uint64_t{64} << 20;

std::uint64_t palette_footprint(const BlockState& state) noexcept {
  std::uint64_t n = sizeof(BlockState) + sizeof(StateRef) + state.name().size();
  for (const auto& [key, value] : state.properties())
    n += sizeof(BlockState::Property) + key.size() + value.size();
  return n;
}

// Each occupied cell costs the store a page and the walk all its positions.
// Real structures fill the cells they touch (even a straight line puts 16
// blocks in each); past this many cells a file must average that many, so
// scattered positions cannot ask for thousands of times their size.
constexpr std::size_t kFreeCells = 4096;
constexpr std::uint64_t kMinBlocksPerCell = 16;

enum class ListName { Other, Size, Palette, Blocks };

// Whether `name`, lower-cased, equals the ASCII lower-case `target`. Of all
// characters outside ASCII only the Kelvin sign (U+212A) lower-cases to an
// ASCII letter ('k'); every other one makes the names differ.
bool lower_equals(std::string_view name, std::string_view target) noexcept {
  std::size_t i = 0;
  for (const char want : target) {
    if (i >= name.size()) return false;
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const char lower =
          (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      if (lower != want) return false;
      ++i;
    } else if (want == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

ListName classify(std::string_view name) noexcept {
  if (name.size() < 4 || name.size() > 9) return ListName::Other;
  if (lower_equals(name, "size")) return ListName::Size;
  if (lower_equals(name, "palette")) return ListName::Palette;
  if (lower_equals(name, "blocks")) return ListName::Blocks;
  return ListName::Other;
}

}  // namespace

std::size_t MojangSchematicInputStream::CellHash::operator()(const Cell& c) const noexcept {
  return hash_coordinates(c.x, c.y, c.z);
}

namespace {
// The blocks list holds an entry per position of the box, air included, so
// large boxes pass the default list limit; its entries are not kept (only
// the blocks, in the store), so memory still follows the input.
nbt::DecodeLimits structure_limits() {
  nbt::DecodeLimits limits;
  limits.max_list_length = std::numeric_limits<std::int32_t>::max();
  return limits;
}
}  // namespace

MojangSchematicInputStream::MojangSchematicInputStream(std::unique_ptr<BufferedReader> source)
    : source_(std::move(source)), parser_(*source_, structure_limits()) {
  // No entry read from the stream is an array (block entities come as trees).
  parser_.keep_arrays(false);
}

void MojangSchematicInputStream::ensure_store() {
  if (!store_)
    store_.emplace(
        LazyPaletteBlockStoreWrapper::empty_fixed_from_size(size_[0], size_[1], size_[2]));
}

Result<void> MojangSchematicInputStream::ensure_header_read() {
  if (header_attempted_) return {};
  header_attempted_ = true;
  auto outcome = read_header();
  // Also after a failure: what was stored stays readable with the palette read.
  install_palette();
  if (outcome && volume_target_ == nullptr) gather_air_entries();
  return outcome;
}

void MojangSchematicInputStream::gather_air_entries() {
  if (extras_.failed()) return;
  auto air = std::make_shared<AirEntries>();
  // Only the stored cells are looked at, and only when some used palette
  // entry is air: a file without air entries costs nothing more.
  const bool any_air = std::any_of(used_ids_.begin(), used_ids_.end(), [&](std::int32_t id) {
    return id >= 0 && static_cast<std::size_t>(id) < palette_.size() &&
           palette_[static_cast<std::size_t>(id)]->is_air();
  });
  if (any_air) {
    const Boundary box = store_->boundary();
    for (const Cell& c : occupied_) {
      const std::int64_t x0 = std::int64_t{c.x} << kCellShift, y0 = std::int64_t{c.y} << kCellShift,
                         z0 = std::int64_t{c.z} << kCellShift;
      const std::int64_t x1 = std::min<std::int64_t>(x0 + kCellSize, box.d_x),
                         y1 = std::min<std::int64_t>(y0 + kCellSize, box.d_y),
                         z1 = std::min<std::int64_t>(z0 + kCellSize, box.d_z);
      for (std::int64_t x = x0; x < x1; ++x) {
        for (std::int64_t y = y0; y < y1; ++y) {
          for (std::int64_t z = z0; z < z1; ++z) {
            const BlockPosition p{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                  static_cast<std::int32_t>(z)};
            // A position whose index has no palette entry fails later, in `read`.
            if (auto found = store_->block_at(p); found && *found && (**found)->is_air())
              air->of((**found)->name(), (**found)->properties()).insert(p);
          }
        }
      }
    }
  }
  extras_.building().air_entries = std::move(air);
}

Result<void> MojangSchematicInputStream::read_header() {
  bool size_found = false;
  bool blocks_found = false;
  for (;;) {
    if (auto t = parser_.next(token_); !t) {
      // A document cut short counts as ended: the lists it completed are used.
      if (t.error().end_of_input) break;
      return fail("NBT Stream Error: " + t.error().message);
    }
    // The root's own entries sit at depth 1, and a list of them at depth 2.
    if (token_.is_value(nbt::Kind::Int) && parser_.depth() == 1 && token_.has_name &&
        token_.name == "DataVersion") {
      extras_.building().data_version = token_.int_value();
      continue;
    }
    if (token_.is_value(nbt::Kind::String) && parser_.depth() == 1 && token_.has_name &&
        token_.name == "author") {
      Metadata& metadata = extras_.building().metadata;
      metadata.author = token_.text;
      metadata.own_format = "mojang";
      continue;
    }
    if (token_.type == nbt::TokenType::CompoundStart && parser_.depth() == 2 && token_.has_name &&
        token_.name == kCornerKey) {
      auto tree = parser_.read_compound();
      if (!tree) {
        if (tree.error().end_of_input) break;
        return fail("NBT Stream Error: " + tree.error().message);
      }
      gather_corner(*tree);
      continue;
    }
    if (token_.type != nbt::TokenType::ListStart || !token_.has_name) continue;
    if (parser_.depth() == 2 && token_.element_kind == nbt::Kind::Compound &&
        token_.name == "entities") {
      TESSRA_TRY(scan_entities());
      continue;
    }
    switch (classify(token_.name)) {
      case ListName::Size:
        if (token_.element_kind == nbt::Kind::Int && token_.count == 3) {
          TESSRA_TRY(read_size());
          size_found = true;
        }
        break;
      // An empty list counts whatever its element kind: writers give empty
      // lists the kind End, and an empty box must read back.
      case ListName::Palette:
        if (token_.element_kind == nbt::Kind::Compound || token_.count == 0)
          TESSRA_TRY(scan_palette());
        break;
      case ListName::Blocks:
        if (token_.element_kind == nbt::Kind::Compound || token_.count == 0) {
          TESSRA_TRY(scan_blocks());
          blocks_found = true;
        }
        break;
      case ListName::Other:
        break;
    }
  }
  // Nothing after the document is used, but a cut or damaged file must not
  // pass: the end of the stream is where the gzip trailer is checked.
  if (auto rest = source_->skip_to_end(); !rest)
    return fail("NBT Stream Error: " + rest.error().message);
  if (!size_found) return fail("Mojang: Size not found in header");
  if (!palette_found_) return fail("Mojang: Palette not found in header");
  if (!blocks_found) return fail("Mojang: Blocks not found in header");
  if (!store_) return fail("Mojang: Blocks not initialized after header parsing");
  return {};
}

Result<void> MojangSchematicInputStream::read_size() {
  for (std::int32_t& v : size_) {
    if (auto t = parser_.next(token_); !t) return fail(t.error().message);
    if (!token_.is_value(nbt::Kind::Int)) return fail("Expected 3 integers for Size");
    v = token_.int_value();
  }
  return {};
}

Result<void> MojangSchematicInputStream::scan_palette() {
  ensure_store();
  std::vector<StateRef> entries;
  // Entries with equal content share one state.
  std::unordered_set<StateRef, StateRefHash, StateRefEq> distinct;
  // "Name" and "Properties" are read by name, as the game reads them; other
  // entries are passed over. What it needs, missing or of the wrong kind,
  // refuses the file rather than reading the entry as another state.
  std::optional<std::string> name;
  BlockState::PropertyMap properties;
  bool in_properties = false;  // inside the entry's "Properties" compound
  std::uint64_t palette_bytes = 0;
  auto refuse = [&](const std::string& what) -> Result<void> {
    return fail("Mojang: Palette entry " + std::to_string(entries.size()) + " " + what);
  };
  // Lists are counted too, so a list nested in an entry cannot end the palette.
  std::size_t depth = 1;
  while (depth > 0) {
    if (auto t = parser_.next(token_); !t) return fail(t.error().message);
    const bool direct = token_.has_name && depth == 2;  // an entry of the palette entry
    switch (token_.type) {
      case nbt::TokenType::CompoundStart:
      case nbt::TokenType::ListStart:
        if (in_properties)
          return refuse("has a property '" + token_.name + "' that is not a String");
        if (direct && token_.name == "Name") return refuse("has a 'Name' that is not a String");
        if (direct && token_.name == "Properties") {
          if (token_.type != nbt::TokenType::CompoundStart)
            return refuse("has 'Properties' that are not a Compound");
          in_properties = true;
        }
        ++depth;
        break;
      case nbt::TokenType::ListEnd:
        --depth;
        break;
      case nbt::TokenType::CompoundEnd:
        --depth;
        if (depth == 2) in_properties = false;
        if (depth == 1) {
          if (!name) return refuse("has no 'Name' String");
          auto state = BlockState::from_stored(
              *name, std::vector<BlockState::Property>(properties.begin(), properties.end()));
          if (!state) {
            return fail("Mojang: Palette entry " + std::to_string(entries.size()) + ": " +
                        state.error().message);
          }
          const auto [it, inserted] = distinct.insert(std::move(*state));
          if (inserted && (palette_bytes += palette_footprint(**it)) > kMaxPaletteBytes) {
            return fail("Mojang: Palette too large: its block states take more than " +
                        std::to_string(kMaxPaletteBytes >> 20) + " MiB");
          }
          entries.push_back(*it);
          name.reset();
          properties.clear();
        }
        break;
      case nbt::TokenType::Value:
        if (in_properties) {
          if (token_.kind != nbt::Kind::String)
            return refuse("has a property '" + token_.name + "' that is not a String");
          properties.insert_or_assign(token_.name, token_.text);
        } else if (direct && token_.name == "Name") {
          if (token_.kind != nbt::Kind::String) return refuse("has a 'Name' that is not a String");
          name = token_.text;
        } else if (direct && token_.name == "Properties") {
          return refuse("has 'Properties' that are not a Compound");
        }
        break;
    }
  }
  palette_ = std::move(entries);
  palette_found_ = true;
  return {};
}

Result<void> MojangSchematicInputStream::scan_blocks() {
  ensure_store();
  // Depth 1 is the list itself, 2 a block compound, 3 its direct entries.
  // "state", "pos" and "nbt" are read by name from the same compound,
  // whatever their order, and the block is stored when the compound ends;
  // other entries are passed over. A block without an Int "state" and a
  // "pos" of three Ints, or with an "nbt" that is no Compound, refuses the
  // file rather than being dropped or placed elsewhere.
  std::size_t depth = 1;
  std::uint64_t block_index = 0;
  std::array<std::int32_t, 3> coords{};
  int collected = 0;
  bool collecting = false;
  std::optional<BlockPosition> position;
  bool has_state = false;
  std::int32_t state = 0;
  // The block entity of the current block compound ("nbt"), read as a tree.
  std::optional<nbt::Compound> block_entity;
  auto refuse = [&](const char* what) -> Result<void> {
    return fail("Mojang: Block " + std::to_string(block_index) + " of the blocks list " + what);
  };
  constexpr const char* kBadState = "has a 'state' that is not an Int";
  constexpr const char* kBadPos = "has a 'pos' that is not a List of three Ints";
  constexpr const char* kBadNbt = "has an 'nbt' that is not a Compound";
  while (depth > 0) {
    if (depth == 1) {
      // Blocks without block entity data, taken whole while they lie in the
      // buffered bytes: the same outcome as their tokens below.
      nbt::FlatCompound flat;
      while (parser_.take_flat_compound("state", "pos", flat)) {
        if (!flat.has_named) return refuse("has no 'state' Int");
        if (!flat.has_triple) return refuse("has a state but no position");
        TESSRA_TRY(
            store_block(BlockPosition{flat.triple[0], flat.triple[1], flat.triple[2]}, flat.named));
        ++block_index;
      }
    }
    if (auto t = parser_.next(token_); !t) return fail(t.error().message);
    const bool direct = token_.has_name && depth == 2;  // an entry of the block compound
    switch (token_.type) {
      case nbt::TokenType::CompoundStart:
        if (direct && token_.name == "state") return refuse(kBadState);
        if (direct && token_.name == "pos") return refuse(kBadPos);
        if (++depth == 2) {
          position.reset();
          has_state = false;
          block_entity.reset();
        } else if (direct && token_.name == "nbt" && !extras_.failed()) {
          auto tree = parser_.read_compound();
          if (!tree) return fail(tree.error().message);
          block_entity = std::move(*tree);
          --depth;  // its end was read with it
        }
        break;
      case nbt::TokenType::CompoundEnd:
        if (--depth == 1) {
          if (!has_state) return refuse("has no 'state' Int");
          if (!position) return refuse("has a state but no position");
          TESSRA_TRY(store_block(*position, state));
          if (block_entity) gather_block_entity(*position, std::move(*block_entity), block_index);
          ++block_index;
        }
        break;
      case nbt::TokenType::ListStart:
        if (direct && token_.name == "state") return refuse(kBadState);
        if (direct && token_.name == "nbt") return refuse(kBadNbt);
        if (direct && token_.name == "pos") {
          if (token_.element_kind != nbt::Kind::Int || token_.count != 3) return refuse(kBadPos);
          collecting = true;
          collected = 0;
        }
        ++depth;
        break;
      case nbt::TokenType::ListEnd:
        if (depth == 3 && collecting) {
          collecting = false;
          // The token reader delivers exactly the declared three elements.
          if (collected == 3) position = BlockPosition{coords[0], coords[1], coords[2]};
        }
        --depth;
        break;
      case nbt::TokenType::Value:
        if (collecting && depth == 3 && !token_.has_name) {
          if (collected < 3) coords[static_cast<std::size_t>(collected++)] = token_.int_value();
        } else if (direct && token_.name == "state") {
          if (token_.kind != nbt::Kind::Int) return refuse(kBadState);
          state = token_.int_value();
          has_state = true;
        } else if (direct && token_.name == "pos") {
          return refuse(kBadPos);
        } else if (direct && token_.name == "nbt") {
          return refuse(kBadNbt);
        }
        break;
    }
  }
  return {};
}

void MojangSchematicInputStream::gather_block_entity(BlockPosition p, nbt::Compound nbt,
                                                     std::uint64_t block_index) {
  if (extras_.failed()) return;
  std::optional<std::string> id = take_string(nbt, "id");
  if (!id) {
    extras_.fail(Error{"Mojang: Block " + std::to_string(block_index) +
                       " of the blocks list has an 'nbt' compound without an 'id' String"});
    return;
  }
  extras_.building().block_entities.push_back(BlockEntity{p, std::move(*id), std::move(nbt)});
}

Result<void> MojangSchematicInputStream::scan_entities() {
  // Each element is read as a tree; its "pos" gives the position, its "nbt"
  // the id and data, and "blockPos" (derived from "pos") is dropped.
  // Failures are the header pass's own, as when these tokens passed through
  // it: a document cut short ends the pass, though not the entities whole.
  auto stream_error = [&](const nbt::TokenError& e) -> Result<void> {
    if (!e.end_of_input) return fail("NBT Stream Error: " + e.message);
    extras_.fail(Error{"Mojang: The entities list is cut short: " + e.message});
    return {};
  };
  for (std::uint64_t index = 0;; ++index) {
    if (auto t = parser_.next(token_); !t) return stream_error(t.error());
    if (token_.type == nbt::TokenType::ListEnd) return {};
    auto tree = parser_.read_compound();
    if (!tree) return stream_error(tree.error());
    if (extras_.failed()) continue;
    const std::string which = "Mojang: Entity " + std::to_string(index);
    const std::optional<std::array<double, 3>> pos = double_triple(*tree, "pos");
    if (!pos) {
      extras_.fail(Error{which + " has no 'pos' (a List of three Doubles)"});
      continue;
    }
    std::optional<nbt::Value> data = tree->take("nbt");
    auto* compound = data ? data->get<nbt::Kind::Compound>() : nullptr;
    if (compound == nullptr) {
      extras_.fail(Error{which + " has no 'nbt' Compound"});
      continue;
    }
    std::optional<std::string> id = take_string(*compound, "id");
    if (!id) {
      extras_.fail(Error{which + " has no 'id' String in its 'nbt'"});
      continue;
    }
    extras_.building().entities.push_back(Entity{*pos, std::move(*id), std::move(*compound)});
  }
}

void MojangSchematicInputStream::gather_corner(const nbt::Compound& c) {
  auto triple = [&](std::string_view name) -> std::optional<std::array<std::int32_t, 3>> {
    const auto* a = c.get<nbt::Kind::IntArray>(name);
    if (a == nullptr || a->size() != 3) return std::nullopt;
    return std::array<std::int32_t, 3>{(*a)[0], (*a)[1], (*a)[2]};
  };
  SchematicExtras& x = extras_.building();
  x.offset = triple("Offset");
  x.we_offset = triple("WEOffset");
}

Result<SharedExtras> MojangSchematicInputStream::extras() {
  TESSRA_TRY(ensure_header_read());
  return extras_.get();
}

Result<void> MojangSchematicInputStream::store_block(BlockPosition p, std::int32_t id) {
  if (volume_target_ != nullptr) {
    TESSRA_TRY(store_in_volume(p, id));
  } else {
    TESSRA_TRY(store_->set_unknown_block(p, id));
  }
  ++stored_blocks_;
  if (id >= 0 && id < kSmallIdLimit) {
    const auto i = static_cast<std::size_t>(id);
    if (i >= used_small_.size()) used_small_.resize(i + 1, false);
    if (!used_small_[i]) {
      used_small_[i] = true;
      used_ids_.push_back(id);
    }
  } else if (used_other_.insert(id).second) {
    used_ids_.push_back(id);
  }
  // Stored positions lie inside the box, so they are not negative.
  const Cell cell{p.x >> kCellShift, p.y >> kCellShift, p.z >> kCellShift};
  if (last_cell_ && *last_cell_ == cell) return {};
  last_cell_ = cell;
  // The cell just entered is left out of the average: it may hold one block yet.
  if (occupied_.insert(cell).second && occupied_.size() > kFreeCells &&
      (occupied_.size() - 1) * kMinBlocksPerCell > stored_blocks_) {
    return fail("Mojang: Blocks too scattered: " + std::to_string(occupied_.size()) +
                " regions of 16x16x16 positions hold " + std::to_string(stored_blocks_) +
                " blocks");
  }
  return {};
}

void MojangSchematicInputStream::install_palette() {
  if (!palette_found_ || !store_) return;
  std::unordered_map<std::int32_t, StateRef> map;
  map.reserve(used_ids_.size());
  for (const std::int32_t id : used_ids_) {
    if (id >= 0 && static_cast<std::size_t>(id) < palette_.size())
      map.emplace(id, palette_[static_cast<std::size_t>(id)]);
  }
  store_->set_actual_palette(std::move(map));
}

Result<std::optional<Boundary>> MojangSchematicInputStream::boundary() {
  TESSRA_TRY(ensure_header_read());
  // The blocks come from the store's box; a "size" list repeated after the
  // blocks must not make the reported box disagree with them.
  const std::array<std::int32_t, 3> size =
      store_ ? std::array<std::int32_t, 3>{store_->boundary().d_x, store_->boundary().d_y,
                                           store_->boundary().d_z}
             : size_;
  if (size[0] != 0 && size[1] != 0 && size[2] != 0) {
    return std::optional<Boundary>(Boundary{0, 0, 0, size[0], size[1], size[2]});
  }
  return std::optional<Boundary>();
}

// ---------------------------------------------------------------------------
// The walk: the positions of the occupied cells, clipped to the box, in the
// order `XYZ` (x slowest, z fastest). Cells sorted by (x, y, z) give that
// order: a row of fixed x and y crosses the cells of one (cell x, cell y)
// pair in cell z order.

void MojangSchematicInputStream::prepare_walk() {
  walk_prepared_ = true;
  cells_.assign(occupied_.begin(), occupied_.end());
  std::unordered_set<Cell, CellHash>().swap(occupied_);
  std::sort(cells_.begin(), cells_.end());
}

void MojangSchematicInputStream::enter_x_group(std::size_t first) {
  WalkState& w = walk_;
  w.x_begin = first;
  w.x_end = first;
  while (w.x_end < cells_.size() && cells_[w.x_end].x == cells_[first].x) ++w.x_end;
  w.x = static_cast<std::int64_t>(cells_[first].x) * kCellSize;
  w.x_stop = std::min<std::int64_t>(w.x + kCellSize, store_->boundary().d_x);
  enter_y_group(first);
}

void MojangSchematicInputStream::enter_y_group(std::size_t first) {
  WalkState& w = walk_;
  w.y_begin = first;
  w.y_end = first;
  while (w.y_end < w.x_end && cells_[w.y_end].y == cells_[first].y) ++w.y_end;
  w.y = static_cast<std::int64_t>(cells_[first].y) * kCellSize;
  w.y_stop = std::min<std::int64_t>(w.y + kCellSize, store_->boundary().d_y);
  w.z_cell = first;
  enter_z_cell();
}

void MojangSchematicInputStream::enter_z_cell() {
  WalkState& w = walk_;
  w.z = static_cast<std::int64_t>(cells_[w.z_cell].z) * kCellSize;
  w.z_stop = std::min<std::int64_t>(w.z + kCellSize, store_->boundary().d_z);
}

std::optional<BlockPosition> MojangSchematicInputStream::next_position() {
  WalkState& w = walk_;
  if (w.done) return std::nullopt;
  if (!w.started) {
    w.started = true;
    if (cells_.empty()) {
      w.done = true;
      return std::nullopt;
    }
    enter_x_group(0);
  } else if (++w.z >= w.z_stop) {
    if (++w.z_cell < w.y_end) {
      enter_z_cell();
    } else if (++w.y < w.y_stop) {
      w.z_cell = w.y_begin;
      enter_z_cell();
    } else if (w.y_end < w.x_end) {
      enter_y_group(w.y_end);
    } else if (++w.x < w.x_stop) {
      enter_y_group(w.x_begin);
    } else if (w.x_end < cells_.size()) {
      enter_x_group(w.x_end);
    } else {
      w.done = true;
      return std::nullopt;
    }
  }
  // Every cell holds a stored position, so each one starts inside the box.
  return BlockPosition{static_cast<std::int32_t>(w.x), static_cast<std::int32_t>(w.y),
                       static_cast<std::int32_t>(w.z)};
}

ReadResult MojangSchematicInputStream::read(std::vector<Block>& blocks, std::size_t limit) {
  TESSRA_TRY(ensure_header_read());
  if (!store_) return fail("Blocks not initialized");
  if (!walk_prepared_) prepare_walk();

  const Boundary box = store_->boundary();
  if (box.d_x <= 0 || box.d_y <= 0 || box.d_z <= 0) return ReadResult(kEndOfStream);
  const BlockPosition last{box.d_x - 1, box.d_y - 1, box.d_z - 1};
  if (walk_.last_visited == last) return ReadResult(kEndOfStream);
  if (limit == 0) return std::optional<std::size_t>(0);

  const WalkState saved = walk_;
  std::size_t appended = 0;
  while (appended < limit) {
    const std::optional<BlockPosition> p = next_position();
    if (!p) {
      // Only empty positions are left; this call passes them all.
      walk_.last_visited = last;
      break;
    }
    walk_.last_visited = *p;
    auto found = store_->block_at(*p);
    if (!found) {
      // A later call meets the same position again, as a plain walk would.
      walk_ = saved;
      return std::unexpected(std::move(found.error()));
    }
    if (*found && !(**found)->is_air()) {
      blocks.push_back(Block{*p, std::move(**found)});
      ++appended;
    }
  }
  // Only once the call has succeeded: a failed one puts the walk back.
  const std::size_t passed = walk_.done ? cells_.size() : walk_.x_begin;
  if (dropped_cells_ < passed) {
    for (; dropped_cells_ < passed; ++dropped_cells_) {
      const Cell& c = cells_[dropped_cells_];
      store_->drop_page(BlockPosition{c.x << kCellShift, c.y << kCellShift, c.z << kCellShift});
    }
#ifdef __GLIBC__
    // The pages are small heap blocks; without this the process would keep
    // their memory while the volume or the caller's objects take more.
    malloc_trim(0);
#endif
  }
  return std::optional<std::size_t>(appended);
}

}  // namespace tessra
