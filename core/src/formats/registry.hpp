#pragma once
/// Every format tessra knows, in one table: what it is called, how its files
/// are recognised, and how its readers and writers are built. Detection, the
/// Python module, the fuzz support and the command line take the list of
/// formats from here and nowhere else.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/position.hpp"
#include "common/rc.hpp"
#include "io/byte_io.hpp"
#include "nbt/shared_document.hpp"
#include "stream/stream.hpp"

namespace tessra {

/// What a writer is made for beyond its output: the source's box, the name a
/// format that names its content gives it, and a version where the format has
/// several.
struct WriterTarget {
  Boundary boundary;
  std::string name;
  std::optional<int> version;
  /// Whether a format that can carry a picture of the build draws one.
  bool preview = true;
};

struct FormatEntry {
  /// The keyword of `open`/`save` and of `format_name()` ("sponge").
  std::string_view keyword;
  /// How people call it ("Sponge").
  std::string_view label;
  /// What its reader's messages start with ("Sponge: ").
  std::string_view message_prefix;
  /// Usual file extensions, the first the one written.
  std::span<const std::string_view> extensions;
  /// Whether `open` takes its keyword; a format read only through detection
  /// (MCEdit) has a reader but no keyword of `open`.
  bool named;
  /// A reader over the decoded (inflated) input. Reads nothing.
  std::unique_ptr<SchematicInputStream> (*make_reader)(std::unique_ptr<BufferedReader> decoded);
  /// For readers of whole NBT documents: a reader over one shared decode of
  /// the document, and the root keys it reads of it. Null for the others.
  std::unique_ptr<SchematicInputStream> (*make_document_reader)(Rc<SharedDocument> document);
  std::span<const std::string_view> document_keys;
  /// Null for a format that is read only.
  std::unique_ptr<SchematicOutputStream> (*make_writer)(std::unique_ptr<BufferedWriter> encoded,
                                                        const WriterTarget& target);
  /// Whether the writer uses `WriterTarget::name`; only then is it looked up.
  bool writer_uses_name;
  /// Versions the writer can be asked for (empty: none can be chosen).
  std::span<const int> writer_versions;
  /// What the writer refuses of a box, before anything is written.
  Result<void> (*check_box)(const Boundary& box);
  /// When its reader takes its turn in detection's race (lowest first); the
  /// order changes no outcome, only how much input stays buffered.
  int detection_turn;
  /// Detection's order when filling a volume directly: the costliest input
  /// for the others to reject goes first; lowest first.
  int volume_turn;
};

/// Every format, in detection's order of candidates (the order in which an
/// input two readers accept is decided).
[[nodiscard]] std::span<const FormatEntry> formats() noexcept;

/// The format with `keyword` (compared without regard to case), or null.
[[nodiscard]] const FormatEntry* find_format(std::string_view keyword) noexcept;

}  // namespace tessra
