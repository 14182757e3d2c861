/*
 * Implements Value as a variant that holds the small numeric kinds inline and keeps arrays,
 * strings, lists and compounds behind unique_ptr boxes, together with Compound, an ordered vector
 * of named entries with an optional hash index. Copying deep-copies the boxes; equality first
 * compares variant indices, then contents, with floating-point values compared by bit pattern. Up
 * to `kLinearLimit` entries a Compound is scanned linearly; beyond that, `set` and `take` keep a
 * linear-probing table of entry positions plus one, in which 0 marks an empty slot.
 */
#include "nbt/value.hpp"

#include <bit>
#include <functional>
#include <type_traits>

#include "common/siphash.hpp"

namespace tessra::nbt {

std::string_view kind_name(Kind kind) noexcept {
  static constexpr std::string_view kNames[] = {
      "End",       "Byte",   "Short", "Int",      "Long",     "Float",     "Double",
      "ByteArray", "String", "List",  "Compound", "IntArray", "LongArray",
  };
  auto id = static_cast<std::size_t>(kind);
  // The table is in id order, so the kind's numeric id indexes it; an id past its end gives
  // "unknown".
  return id < std::size(kNames) ? kNames[id] : std::string_view("unknown");
}

Value Value::of_byte_array(ByteArray v) {
  // Each boxed kind sits at the variant index equal to its id in the `kind_name` table: ByteArray
  // 7 through LongArray 12.
  return Value(Data(std::in_place_index<7>, std::make_unique<ByteArray>(std::move(v))));
}
Value Value::of_string(std::string v) {
  return Value(Data(std::in_place_index<8>, std::make_unique<std::string>(std::move(v))));
}
Value Value::of_list(List v) {
  return Value(Data(std::in_place_index<9>, std::make_unique<List>(std::move(v))));
}
Value Value::of_compound(Compound v) {
  return Value(Data(std::in_place_index<10>, std::make_unique<Compound>(std::move(v))));
}
Value Value::of_int_array(IntArray v) {
  return Value(Data(std::in_place_index<11>, std::make_unique<IntArray>(std::move(v))));
}
Value Value::of_long_array(LongArray v) {
  return Value(Data(std::in_place_index<12>, std::make_unique<LongArray>(std::move(v))));
}

// Gives the zero or empty value of a kind; End and ids outside the enumerators give a default
// Value.
Value Value::empty_of(Kind kind) {
  switch (kind) {
    case Kind::End:
      return Value();
    case Kind::Byte:
      return of_byte(0);
    case Kind::Short:
      return of_short(0);
    case Kind::Int:
      return of_int(0);
    case Kind::Long:
      return of_long(0);
    case Kind::Float:
      return of_float(0);
    case Kind::Double:
      return of_double(0);
    case Kind::ByteArray:
      return of_byte_array({});
    case Kind::String:
      return of_string({});
    case Kind::List:
      return of_list({});
    case Kind::Compound:
      return of_compound({});
    case Kind::IntArray:
      return of_int_array({});
    case Kind::LongArray:
      return of_long_array({});
  }
  return Value();
}

namespace {
template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<std::unique_ptr<T>> : std::true_type {};
}  // namespace

Value::Value(const Value& other) {
  // Boxed alternatives get a fresh box holding a copy of the pointee, so the copy shares nothing
  // with `other`; inline ones are copied directly.
  std::visit(
      [this](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (IsBox<A>::value) {
          data_.template emplace<A>(std::make_unique<typename A::element_type>(*alt));
        } else {
          data_.template emplace<A>(alt);
        }
      },
      other.data_);
}

Value& Value::operator=(const Value& other) {
  // Builds a full copy first and then move-assigns it; self-assignment is skipped.
  if (this != &other) *this = Value(other);
  return *this;
}

bool operator==(const Value& a, const Value& b) noexcept {
  // Different alternatives are never equal, and equal indices make the `std::get` below unable to
  // throw.
  if (a.data_.index() != b.data_.index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using A = std::decay_t<decltype(x)>;
        const A& y = std::get<A>(b.data_);
        if constexpr (IsBox<A>::value) {
          return *x == *y;
        } else if constexpr (std::is_same_v<A, float>) {
          // Comparing bits makes a NaN equal to itself when its bits match and makes 0.0 and -0.0
          // unequal.
          return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
        } else if constexpr (std::is_same_v<A, double>) {
          return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
        } else {
          return x == y;
        }
      },
      a.data_);
}

namespace {
// Up to this many entries a linear scan beats hashing.
constexpr std::size_t kLinearLimit = 8;

}  // namespace

// Keyed: names come from files, and names made to collide would make every
// probe walk all of them.
std::size_t name_hash(std::string_view name) noexcept {
  return static_cast<std::size_t>(keyed_hash(name));
}

std::size_t Compound::index_of(std::string_view name) const noexcept {
  // With no table the entries are searched in order.
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].name == name) return i;
    }
    return npos;
  }
  // The table size is a power of two, so masking the hash picks a slot and probing wraps around;
  // each slot stores a position plus one.
  std::size_t mask = index_.size() - 1;
  for (std::size_t slot = name_hash(name) & mask;; slot = (slot + 1) & mask) {
    std::uint32_t e = index_[slot];
    // An empty slot ends the probe; the table is never full, so one is always reached.
    if (e == 0) return npos;
    if (entries_[e - 1].name == name) return e - 1;
  }
}

const Value* Compound::find(std::string_view name) const noexcept {
  std::size_t i = index_of(name);
  return i == npos ? nullptr : &entries_[i].value;
}

Value* Compound::find(std::string_view name) noexcept {
  std::size_t i = index_of(name);
  return i == npos ? nullptr : &entries_[i].value;
}

void Compound::index_add(std::size_t entry) {
  // Keep the table at most half full so probes stay short.
  if (index_.size() < 2 * entries_.size()) {
    index_rebuild();
    return;
  }
  std::size_t mask = index_.size() - 1;
  std::size_t slot = name_hash(entries_[entry].name) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<std::uint32_t>(entry + 1);
}

void Compound::index_rebuild() {
  // The capacity is at least 16 and at least four times the entry count, rounded up to a power of
  // two.
  std::size_t capacity = 16;
  while (capacity < 4 * entries_.size()) capacity *= 2;
  index_.assign(capacity, 0);
  std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t slot = name_hash(entries_[i].name) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

Value& Compound::set(std::string name, Value value) {
  std::size_t i = index_of(name);
  // An existing name keeps its position and only its value is replaced, so the index stays valid.
  if (i != npos) {
    entries_[i].value = std::move(value);
    return entries_[i].value;
  }
  entries_.push_back(Entry{std::move(name), std::move(value)});
  // At eight entries or fewer no table is kept and lookups scan.
  if (entries_.size() > kLinearLimit) index_add(entries_.size() - 1);
  return entries_.back().value;
}

std::optional<Value> Compound::take(std::string_view name) {
  const std::size_t i = index_of(name);
  if (i == npos) return std::nullopt;
  Value value = std::move(entries_[i].value);
  // Erasing shifts every later entry down one place.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  // Positions after the removed entry moved, so the table is built afresh.
  if (entries_.size() > kLinearLimit) {
    index_rebuild();
  } else {
    // Back at eight entries or fewer, the table is dropped and lookups return to the linear scan.
    index_.clear();
  }
  return value;
}

}  // namespace tessra::nbt
