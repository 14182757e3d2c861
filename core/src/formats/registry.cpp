#include "formats/registry.hpp"

#include <algorithm>

#include "formats/litematica/litematic_reader.hpp"
#include "formats/litematica/litematic_writer.hpp"
#include "formats/mcedit/mcedit_reader.hpp"
#include "formats/sponge/sponge_reader.hpp"
#include "formats/sponge/sponge_writer.hpp"
#include "formats/structure/structure_reader.hpp"
#include "formats/structure/structure_writer.hpp"
#include "formats/trq/trq_reader.hpp"
#include "formats/trq/trq_writer.hpp"

namespace tessra {

namespace {

template <class Reader>
std::unique_ptr<SchematicInputStream> reader_over(std::unique_ptr<BufferedReader> decoded) {
  return std::make_unique<Reader>(std::move(decoded));
}

template <class Reader>
std::unique_ptr<SchematicInputStream> reader_of_document(Rc<SharedDocument> document) {
  return std::make_unique<Reader>(std::move(document));
}

std::unique_ptr<SchematicOutputStream> trq_writer(std::unique_ptr<BufferedWriter> encoded,
                                                  const WriterTarget& target) {
  return std::make_unique<TRQSchematicOutputStream>(std::move(encoded), AxisOrder::XYZ,
                                                    target.boundary);
}
std::unique_ptr<SchematicOutputStream> sponge_writer(std::unique_ptr<BufferedWriter> encoded,
                                                     const WriterTarget& target) {
  return std::make_unique<SpongeSchematicOutputStream>(std::move(encoded), target.boundary,
                                                       target.version.value_or(3));
}
std::unique_ptr<SchematicOutputStream> structure_writer(std::unique_ptr<BufferedWriter> encoded,
                                                        const WriterTarget& target) {
  return std::make_unique<MojangSchematicOutputStream>(std::move(encoded), target.boundary);
}
std::unique_ptr<SchematicOutputStream> litematic_writer(std::unique_ptr<BufferedWriter> encoded,
                                                        const WriterTarget& target) {
  auto writer = std::make_unique<LitematicSchematicOutputStream>(std::move(encoded),
                                                                 target.boundary, target.name);
  writer->set_preview(target.preview);
  return writer;
}

constexpr std::string_view kTrqExtensions[] = {".trq"};
constexpr std::string_view kSpongeExtensions[] = {".schem"};
constexpr std::string_view kStructureExtensions[] = {".nbt"};
constexpr std::string_view kMCEditExtensions[] = {".schematic"};
constexpr std::string_view kLitematicExtensions[] = {".litematic"};
constexpr int kSpongeVersions[] = {3, 2};

// Detection's order of candidates: Sponge, structure and MCEdit, then TRQ,
// then Litematica (added last, so the others kept their places).
// Turns: TRQ rejects other inputs at their first bytes, so its cursor goes
// first and stops holding bytes back; then the readers of the shared
// document, which is freed once they are done with it, before the structure
// reader builds its blocks. Filling a volume, the structure reader goes
// first after TRQ: a structure file is the costliest input for the readers
// of whole documents to reject.
// Built on first use: the document keys live in other translation units.
std::span<const FormatEntry> table() noexcept {
  static const FormatEntry kFormats[] = {
      {"sponge", "Sponge", "Sponge: ", kSpongeExtensions, true,
       reader_over<SpongeSchematicInputStream>, reader_of_document<SpongeSchematicInputStream>,
       SpongeSchematicInputStream::kDocumentKeys, sponge_writer, false, kSpongeVersions,
       &SpongeSchematicOutputStream::check_box, 1, 2},
      {"mojang",
       "Mojang structure",
       "Mojang: ",
       kStructureExtensions,
       true,
       reader_over<MojangSchematicInputStream>,
       nullptr,
       {},
       structure_writer,
       false,
       {},
       &MojangSchematicOutputStream::check_box,
       2,
       1},
      {"mcedit",
       "MCEdit",
       "MCEdit: ",
       kMCEditExtensions,
       false,
       reader_over<MCEditSchematicInputStream>,
       reader_of_document<MCEditSchematicInputStream>,
       MCEditSchematicInputStream::kDocumentKeys,
       nullptr,
       false,
       {},
       nullptr,
       1,
       3},
      {"trq",
       "TRQ",
       "TRQ: ",
       kTrqExtensions,
       true,
       reader_over<TRQSchematicInputStream>,
       nullptr,
       {},
       trq_writer,
       false,
       {},
       &TRQSchematicOutputStream::check_box,
       0,
       0},
      {"litematic",
       "Litematic",
       "Litematic: ",
       kLitematicExtensions,
       true,
       reader_over<LitematicSchematicInputStream>,
       reader_of_document<LitematicSchematicInputStream>,
       LitematicSchematicInputStream::kDocumentKeys,
       litematic_writer,
       true,
       {},
       &LitematicSchematicOutputStream::check_box,
       1,
       4},
  };
  return kFormats;
}

// ASCII only: the C locale's case rules (which Python sets from the
// environment) would make "LITEMATIC" fail to match in a Turkish locale.
char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

}  // namespace

std::span<const FormatEntry> formats() noexcept { return table(); }

const FormatEntry* find_format(std::string_view keyword) noexcept {
  for (const FormatEntry& entry : table()) {
    if (same_ignoring_case(entry.keyword, keyword)) return &entry;
  }
  return nullptr;
}

}  // namespace tessra
