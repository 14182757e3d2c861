/*
 * Pages are keyed by each coordinate shifted right and addressed locally by masking, so a negative
 * coordinate falls in a negative page at a non-negative local offset. PageGrid makes an ArrayPage
 * on first write and caches its last lookup. PagedBlockStore interns states into a per-store
 * palette and writes their indices through the grid.
 */
#include "store/paging.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace tessra {

namespace {

constexpr const char* kPaletteFull =
    "Palette is full: at most 65535 distinct block states per store";

std::size_t slot_count(std::int32_t sx, std::int32_t sy, std::int32_t sz) {
  // A non-positive extent gives an empty page, whose strides then stay zero.
  if (sx <= 0 || sy <= 0 || sz <= 0) return 0;
  return static_cast<std::size_t>(sx) * static_cast<std::size_t>(sy) * static_cast<std::size_t>(sz);
}

std::string out_of_bounds(std::int32_t x, std::int32_t y, std::int32_t z) {
  return "Out of bounds: (" + std::to_string(x) + ", " + std::to_string(y) + ", " +
         std::to_string(z) + ")";
}

std::int32_t log2_of(std::int32_t power_of_two) {
  std::int32_t shift = 0;
  while ((1 << shift) < power_of_two) ++shift;
  return shift;
}

}  // namespace

ArrayPage::ArrayPage(std::int32_t size_x, std::int32_t size_y, std::int32_t size_z,
                     AxisOrder layout)
    : slots_(slot_count(size_x, size_y, size_z), 0),
      size_{size_x, size_y, size_z},
      stride_{},
      layout_(layout) {
  // The axes of the layout from slowest to fastest (0 = x, 1 = y, 2 = z).
  static constexpr int kAxes[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                      {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  const int* axes = kAxes[static_cast<int>(layout)];
  if (slots_.empty()) return;
  // The fastest axis has stride 1, the middle one steps over a row, and the slowest over a plane.
  // For a ZYX page of 16x16x8, x steps 1, y steps 16 and z steps 256.
  stride_[axes[2]] = 1;
  stride_[axes[1]] = static_cast<std::size_t>(size_[axes[2]]);
  stride_[axes[0]] = stride_[axes[1]] * static_cast<std::size_t>(size_[axes[1]]);
}

Result<void> ArrayPage::erase(std::int32_t x, std::int32_t y, std::int32_t z) {
  if (!inside(x, y, z)) return fail(out_of_bounds(x, y, z));
  std::uint16_t& slot = slots_[slot_index(x, y, z)];
  if (slot == 0) return fail("No block to erase at given coordinates");
  slot = 0;
  // count_ stays consistent with the slots because erase refuses an empty slot and store only
  // counts a slot that was empty.
  --count_;
  return {};
}

Result<void> ArrayPage::store_failure(std::int32_t x, std::int32_t y, std::int32_t z,
                                      std::uint16_t index) const {
  if (!inside(x, y, z)) return fail(out_of_bounds(x, y, z));
  return fail("Palette index " + std::to_string(index) + " does not fit a page slot");
}

std::int32_t page_extent_for_size(std::int32_t d) noexcept {
  // Worked values: d = 71 gives q = 8, so 8; d = 72 gives q = 9, so 16; d = 200 gives 32; d = 1000
  // gives 64; a negative size below -7 gives 64.
  const std::int32_t q = d / 8;
  if (q < 0) return 64;
  if (q <= 8) return 8;
  std::int32_t extent = 16;
  while (extent < q && extent < 64) extent *= 2;
  return extent;
}

PageGrid::PageGrid(std::array<std::int32_t, 3> extents, AxisOrder layout)
    : size_(extents), layout_(layout) {
  for (int axis = 0; axis < 3; ++axis) {
    shift_[axis] = log2_of(size_[axis]);
    mask_[axis] = size_[axis] - 1;
  }
  pages_.reserve(1024);
}

std::array<std::int32_t, 3> PageGrid::extents_for(const Boundary& box) noexcept {
  return {page_extent_for_size(box.d_x), page_extent_for_size(box.d_y),
          page_extent_for_size(box.d_z)};
}

void PageGrid::clip_pages_at(std::int32_t end_x, std::int32_t end_y, std::int32_t end_z) noexcept {
  clip_end_ = std::array<std::int64_t, 3>{end_x, end_y, end_z};
}

ArrayPage* PageGrid::find_slow(Key key) const {
  const auto it = pages_.find(key);
  // Misses are cached as a null page too. find_or_create uses the cache only for a non-null page,
  // so a cached miss is replaced when that page is made.
  last_key_ = key;
  last_page_ = it == pages_.end() ? nullptr : it->second.get();
  last_valid_ = true;
  return last_page_;
}

ArrayPage& PageGrid::find_or_create_slow(Key key) {
  if (ArrayPage* page = find_slow(key)) return *page;
  std::array<std::int32_t, 3> extent = size_;
  if (clip_end_) {
    const std::int32_t coords[3] = {key.x, key.y, key.z};
    for (int axis = 0; axis < 3; ++axis) {
      // The page starts at key << shift, worked out in 64 bits. With an end of 20 and 16-wide
      // pages, the page starting at 16 gets extent 4.
      const std::int64_t start = static_cast<std::int64_t>(coords[axis]) << shift_[axis];
      extent[axis] = static_cast<std::int32_t>(
          std::min<std::int64_t>(size_[axis], (*clip_end_)[axis] - start));
    }
  }
  auto page = std::make_unique<ArrayPage>(extent[0], extent[1], extent[2], layout_);
  ArrayPage* raw = page.get();
  pages_.emplace(key, std::move(page));
  last_key_ = key;
  last_page_ = raw;
  last_valid_ = true;
  return *raw;
}

PagedBlockStore::PagedBlockStore(const Boundary& boundary)
    : boundary_(boundary), grid_(PageGrid::extents_for(boundary), AxisOrder::ZYX) {}

std::unique_ptr<PagedBlockStore> PagedBlockStore::new_for_boundary(Boundary boundary) {
  return std::make_unique<PagedBlockStore>(boundary);
}

std::unique_ptr<PagedBlockStore> PagedBlockStore::new_for_fixed_boundary(Boundary boundary) {
  return std::make_unique<PagedBlockStore>(boundary);
}

Result<std::uint16_t> PagedBlockStore::intern(StateRef state) {
  // Compares addresses only, so the last interned object returns its index without hashing.
  if (state.get() == last_state_) return last_index_;
  std::uint32_t index;
  if (const auto it = palette_index_.find(state); it != palette_index_.end()) {
    index = it->second;
  } else {
    // Refused rather than wrapped: a wrapped slot would name another state.
    if (palette_.size() >= kMaxPaletteEntries) return fail(kPaletteFull);
    index = static_cast<std::uint32_t>(palette_.size());
    palette_.push_back(state);
    palette_index_.emplace(std::move(state), index);
  }
  // Only the palette's own object is remembered: it stays alive, so its
  // address cannot be reused by another state.
  last_state_ = palette_[index].get();
  last_index_ = static_cast<std::uint16_t>(index);
  return last_index_;
}

Result<void> PagedBlockStore::set_block_at(BlockPosition p, StateRef state) {
  // Bounds are checked before interning, so a write outside the box adds nothing to the palette.
  TESSRA_TRY(_expand_or_throw(p));
  TESSRA_TRY_ASSIGN(const std::uint16_t index, intern(std::move(state)));
  ArrayPage& page = grid_.find_or_create(p);
  const BlockPosition l = grid_.local(p);
  return page.store(l.x, l.y, l.z, index);
}

Result<std::optional<StateRef>> PagedBlockStore::block_at(BlockPosition p) const {
  if (!boundary_.contains(p)) return fail("Position out of bounds");
  const ArrayPage* page = grid_.find(p);
  if (page == nullptr) return std::optional<StateRef>{};
  const BlockPosition l = grid_.local(p);
  const std::optional<std::uint16_t> index = page->load(l.x, l.y, l.z);
  if (!index || *index >= palette_.size()) return std::optional<StateRef>{};
  return std::optional<StateRef>{palette_[*index]};
}

std::uint64_t PagedBlockStore::empty_run_along_x(BlockPosition p, std::uint64_t limit) const {
  if (grid_.find(p) != nullptr) return 0;
  const auto extent = static_cast<std::uint64_t>(grid_.page_size()[0]);
  // With 16-wide pages and local x 5, the run reaches 11 positions to the page's end, capped at
  // limit.
  const std::uint64_t to_page_end = extent - static_cast<std::uint64_t>(grid_.local(p).x);
  return std::min(limit, to_page_end);
}

Result<void> PagedBlockStore::remove_block_at(BlockPosition p) {
  TESSRA_TRY(_expand_or_throw(p));
  ArrayPage* page = grid_.find(p);
  // Removing where no page exists succeeds as a no-op. An empty slot in an existing page fails in
  // ArrayPage::erase.
  if (page == nullptr) return {};
  const BlockPosition l = grid_.local(p);
  return page->erase(l.x, l.y, l.z);
}

}  // namespace tessra
