#pragma once
/// The NBT value tree: one `Value` per tag, kinds kept exactly as stored.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessra::nbt {

/// Tag kinds; the enumerator value is the tag id on the wire.
enum class Kind : std::uint8_t {
  End = 0,
  Byte = 1,
  Short = 2,
  Int = 3,
  Long = 4,
  Float = 5,
  Double = 6,
  ByteArray = 7,
  String = 8,
  List = 9,
  Compound = 10,
  IntArray = 11,
  LongArray = 12,
};

inline constexpr int kMaxKindId = 12;

/// Lists and arrays with more elements than this are refused when decoding.
inline constexpr std::int64_t kMaxLength = 10'000'000;
/// Compounds and lists nested deeper than this are refused (the root counts as 1).
inline constexpr std::size_t kMaxDepth = 512;

/// "Byte", "Short", ... ; "unknown" outside 0..12.
[[nodiscard]] std::string_view kind_name(Kind kind) noexcept;

using ByteArray = std::vector<std::int8_t>;
using IntArray = std::vector<std::int32_t>;
using LongArray = std::vector<std::int64_t>;
struct List;
class Compound;

namespace detail {
template <Kind K>
struct PayloadOf;
// clang-format off
template <> struct PayloadOf<Kind::Byte> { using type = std::int8_t; };
template <> struct PayloadOf<Kind::Short> { using type = std::int16_t; };
template <> struct PayloadOf<Kind::Int> { using type = std::int32_t; };
template <> struct PayloadOf<Kind::Long> { using type = std::int64_t; };
template <> struct PayloadOf<Kind::Float> { using type = float; };
template <> struct PayloadOf<Kind::Double> { using type = double; };
template <> struct PayloadOf<Kind::ByteArray> { using type = ByteArray; };
template <> struct PayloadOf<Kind::String> { using type = std::string; };
template <> struct PayloadOf<Kind::List> { using type = List; };
template <> struct PayloadOf<Kind::Compound> { using type = Compound; };
template <> struct PayloadOf<Kind::IntArray> { using type = IntArray; };
template <> struct PayloadOf<Kind::LongArray> { using type = LongArray; };
// clang-format on
}  // namespace detail

/// The C++ type of a kind's payload: `Payload<Kind::Short>` is `std::int16_t`.
template <Kind K>
using Payload = typename detail::PayloadOf<K>::type;

/// One tag's kind and payload. Scalars are held inline and everything else
/// behind a pointer, so a value is 16 bytes and a list of a million Bytes
/// stays a modest multiple of its encoded size.
class Value {
 public:
  /// A value of kind End (a placeholder; documents never hold one).
  Value() noexcept = default;
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value of_byte(std::int8_t v);
  static Value of_short(std::int16_t v);
  static Value of_int(std::int32_t v);
  static Value of_long(std::int64_t v);
  static Value of_float(float v);
  static Value of_double(double v);
  static Value of_byte_array(ByteArray v);
  static Value of_string(std::string v);
  static Value of_list(List v);
  static Value of_compound(Compound v);
  static Value of_int_array(IntArray v);
  static Value of_long_array(LongArray v);
  /// An empty payload of any kind (0 for numbers).
  static Value empty_of(Kind kind);

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  [[nodiscard]] bool is(Kind k) const noexcept { return kind() == k; }

  /// The payload when the value has kind K, else nullptr.
  template <Kind K>
  [[nodiscard]] const Payload<K>* get() const noexcept {
    auto* p = std::get_if<static_cast<std::size_t>(K)>(&data_);
    if constexpr (kBoxed<K>) {
      return p ? p->get() : nullptr;
    } else {
      return p;
    }
  }
  template <Kind K>
  [[nodiscard]] Payload<K>* get() noexcept {
    return const_cast<Payload<K>*>(std::as_const(*this).get<K>());
  }

  /// The payload; the value must have kind K.
  template <Kind K>
  [[nodiscard]] const Payload<K>& as() const noexcept {
    return *get<K>();
  }
  template <Kind K>
  [[nodiscard]] Payload<K>& as() noexcept {
    return *get<K>();
  }

  [[nodiscard]] std::int8_t as_byte() const noexcept { return as<Kind::Byte>(); }
  [[nodiscard]] std::int16_t as_short() const noexcept { return as<Kind::Short>(); }
  [[nodiscard]] std::int32_t as_int() const noexcept { return as<Kind::Int>(); }
  [[nodiscard]] std::int64_t as_long() const noexcept { return as<Kind::Long>(); }
  [[nodiscard]] float as_float() const noexcept { return as<Kind::Float>(); }
  [[nodiscard]] double as_double() const noexcept { return as<Kind::Double>(); }
  [[nodiscard]] const ByteArray& as_byte_array() const noexcept { return as<Kind::ByteArray>(); }
  [[nodiscard]] const std::string& as_string() const noexcept { return as<Kind::String>(); }
  [[nodiscard]] const List& as_list() const noexcept { return as<Kind::List>(); }
  [[nodiscard]] const Compound& as_compound() const noexcept { return as<Kind::Compound>(); }
  [[nodiscard]] const IntArray& as_int_array() const noexcept { return as<Kind::IntArray>(); }
  [[nodiscard]] const LongArray& as_long_array() const noexcept { return as<Kind::LongArray>(); }
  [[nodiscard]] List& as_list() noexcept { return as<Kind::List>(); }
  [[nodiscard]] Compound& as_compound() noexcept { return as<Kind::Compound>(); }

  /// Deep equality; floating-point payloads compare by their bits, compound
  /// entries by name, value and order.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  template <Kind K>
  static constexpr bool kBoxed = K == Kind::ByteArray || K == Kind::String || K == Kind::List ||
                                 K == Kind::Compound || K == Kind::IntArray || K == Kind::LongArray;

  // Alternative i is the storage of tag id i.
  using Data = std::variant<std::monostate, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                            float, double, std::unique_ptr<ByteArray>, std::unique_ptr<std::string>,
                            std::unique_ptr<List>, std::unique_ptr<Compound>,
                            std::unique_ptr<IntArray>, std::unique_ptr<LongArray>>;
  explicit Value(Data data) noexcept;

  Data data_;
};

/// A list: one element kind and its values. An empty list may have kind End;
/// the encoder refuses elements whose kind differs from `element_kind`.
struct List {
  Kind element_kind = Kind::End;
  std::vector<Value> values;

  [[nodiscard]] std::size_t size() const noexcept { return values.size(); }
  [[nodiscard]] bool empty() const noexcept { return values.empty(); }
  [[nodiscard]] const Value& operator[](std::size_t i) const noexcept { return values[i]; }
  [[nodiscard]] auto begin() const noexcept { return values.begin(); }
  [[nodiscard]] auto end() const noexcept { return values.end(); }
  friend bool operator==(const List&, const List&) noexcept = default;
};

/// One named entry of a compound.
struct Entry {
  std::string name;
  Value value;
  friend bool operator==(const Entry&, const Entry&) noexcept = default;
};

/// The hash of an entry name in a compound's index: keyed per process, so
/// names from a file cannot be chosen to share a slot.
[[nodiscard]] std::size_t name_hash(std::string_view name) noexcept;

/// Named entries in insertion order (the order the encoder writes), with
/// lookup by name. Names are unique: setting an existing name replaces its
/// value in place.
class Compound {
 public:
  using const_iterator = std::vector<Entry>::const_iterator;

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }

  /// The value under `name`, or nullptr.
  [[nodiscard]] const Value* find(std::string_view name) const noexcept;
  [[nodiscard]] Value* find(std::string_view name) noexcept;
  [[nodiscard]] bool contains(std::string_view name) const noexcept {
    return find(name) != nullptr;
  }
  /// The payload under `name` when it exists with kind K, else nullptr:
  /// `if (auto* h = c.get<Kind::Short>("Height")) ...`
  template <Kind K>
  [[nodiscard]] const Payload<K>* get(std::string_view name) const noexcept {
    const Value* v = find(name);
    return v ? v->get<K>() : nullptr;
  }

  /// Adds an entry at the end, or replaces the value of an existing one.
  Value& set(std::string name, Value value);
  /// Removes the entry `name` and returns its value; the others keep their
  /// order. Nothing when there is no such entry.
  std::optional<Value> take(std::string_view name);
  void reserve(std::size_t n) { entries_.reserve(n); }

  friend bool operator==(const Compound& a, const Compound& b) noexcept {
    return a.entries_ == b.entries_;
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  [[nodiscard]] std::size_t index_of(std::string_view name) const noexcept;
  void index_add(std::size_t entry);
  void index_rebuild();

  std::vector<Entry> entries_;
  // Open-addressing table of entry positions + 1 (0 = free slot), built once
  // the compound outgrows a linear scan. Keeps decoding a compound with many
  // entries linear even though every name is checked for duplicates.
  std::vector<std::uint32_t> index_;
};

inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Defined here, where every payload type is complete: building a `Data`
// instantiates the destructors of all its alternatives, which clang does at
// the point of definition.
inline Value::Value(Data data) noexcept : data_(std::move(data)) {}
inline Value Value::of_byte(std::int8_t v) { return Value(Data(std::in_place_index<1>, v)); }
inline Value Value::of_short(std::int16_t v) { return Value(Data(std::in_place_index<2>, v)); }
inline Value Value::of_int(std::int32_t v) { return Value(Data(std::in_place_index<3>, v)); }
inline Value Value::of_long(std::int64_t v) { return Value(Data(std::in_place_index<4>, v)); }
inline Value Value::of_float(float v) { return Value(Data(std::in_place_index<5>, v)); }
inline Value Value::of_double(double v) { return Value(Data(std::in_place_index<6>, v)); }

}  // namespace tessra::nbt
