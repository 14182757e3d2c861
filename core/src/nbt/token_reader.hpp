#pragma once
/// Pulling an NBT document one token at a time, without building a tree.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/byte_io.hpp"
#include "nbt/decode.hpp"
#include "nbt/value.hpp"

namespace tessra::nbt {

enum class TokenType : std::uint8_t {
  CompoundStart,
  CompoundEnd,
  ListStart,
  ListEnd,
  Value,  ///< any kind other than Compound and List, payload included
};

/// One token. Only the fields that belong to its type and kind are
/// meaningful; the others keep whatever an earlier token left there.
struct Token {
  TokenType type = TokenType::CompoundEnd;
  /// Compound or List for the structural tokens, else the value's kind.
  Kind kind = Kind::End;
  /// Entries of a compound (and the root) are named; list elements and the
  /// two end tokens are not.
  bool has_name = false;
  std::string name;

  Kind element_kind = Kind::End;  ///< ListStart
  std::int32_t count = 0;         ///< ListStart: number of elements (and arrays not kept)

  std::int64_t integer = 0;  ///< Byte, Short, Int, Long (sign-extended)
  double real = 0;           ///< Float, Double (a Float converts exactly)
  std::string text;          ///< String, as standard UTF-8
  ByteArray bytes;           ///< ByteArray
  IntArray ints;             ///< IntArray
  LongArray longs;           ///< LongArray

  [[nodiscard]] bool is_value(Kind k) const noexcept {
    return type == TokenType::Value && kind == k;
  }
  /// The payload of an Int token.
  [[nodiscard]] std::int32_t int_value() const noexcept {
    return static_cast<std::int32_t>(integer);
  }
};

/// Why `next` produced no token. `end_of_input` is set when the input ran
/// out, whether cleanly after the document or in the middle of it, and also
/// for every request after the root has closed; it is clear for every other
/// failure (corrupt data, limits, errors of the byte source).
struct TokenError {
  std::string message;
  bool end_of_input = false;
};

template <class T>
using TokenResult = std::expected<T, TokenError>;

/// The entries of a compound that `take_flat_compound` read at once.
struct FlatCompound {
  std::int32_t triple[3] = {0, 0, 0};  ///< the last List of three Ints of the name asked for
  bool has_triple = false;
  std::int32_t named = 0;  ///< the last Int of the name asked for
  bool has_named = false;
};

/// Reads one document as tokens: the root arrives as a named start token,
/// and once the root has closed every request reports the end of input
/// (bytes after the root are not read). After a failure every request
/// repeats it. Applies the same limits as `decode`.
class TokenReader {
 public:
  explicit TokenReader(BufferedReader& in, const DecodeLimits& limits = {})
      : in_(in), limits_(limits) {}

  /// The next token.
  [[nodiscard]] TokenResult<Token> next();
  /// The next token, written into `token`; reusing one `Token` keeps its
  /// string and array buffers, so reading allocates nothing per token in the
  /// steady state.
  [[nodiscard]] TokenResult<void> next(Token& token);

  /// The rest of the compound whose start token was the last one given, as
  /// a tree (lists inside it limited as `decode` limits them by default); the
  /// reader then stands after that compound's end, which yields no token of
  /// its own. Fails (as `next` does, for every later request too)
  /// when the last token was not a compound start.
  [[nodiscard]] TokenResult<Compound> read_compound();

  /// When the list being read is a list of compounds, and its next element
  /// lies whole in the buffered bytes and holds nothing but Int entries and
  /// Lists of exactly three Ints, under names of plain ASCII: reads that
  /// element at once, as `next` would have token by token, into `out`, and
  /// returns true. Returns false, having read nothing, for anything else,
  /// and where `int_name` names a List or `list_name` an Int (the caller's
  /// token path judges those). Lists of small records (structure blocks) are
  /// read many times faster.
  [[nodiscard]] bool take_flat_compound(std::string_view int_name, std::string_view list_name,
                                        FlatCompound& out);

  /// Number of compounds and lists currently open.
  [[nodiscard]] std::size_t depth() const noexcept { return stack_.size(); }

  /// With `false`, array tokens carry their length in `count` and no
  /// elements, their bytes passed over: a reader that uses no arrays does not
  /// hold a copy of the largest one met. Arrays inside `read_compound` are
  /// kept whatever this says.
  void keep_arrays(bool keep) noexcept { keep_arrays_ = keep; }

 private:
  struct Frame {
    Kind kind;               // Compound or List
    Kind element_kind;       // List
    std::int32_t remaining;  // List: elements still to come
  };

  Result<void> step(Token& token);
  Result<void> start(Kind kind, Token& token);
  Result<void> skip_array(Token& token, std::int32_t n, std::uint64_t width);
  TokenResult<void> failed(Error error);

  BufferedReader& in_;
  DecodeLimits limits_;
  std::vector<Frame> stack_;
  bool started_ = false;
  bool clean_end_ = false;
  bool keep_arrays_ = true;
  // Set by a compound start, cleared by the next token.
  bool at_compound_start_ = false;
  std::string scratch_;
  std::optional<TokenError> error_;
};

}  // namespace tessra::nbt
