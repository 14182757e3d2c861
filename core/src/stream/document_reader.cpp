#include "stream/document_reader.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace tessra {

nbt::DecodeLimits document_limits(std::span<const std::string_view> keys,
                                  std::string_view nested_root) {
  nbt::DecodeLimits limits;
  limits.max_array_length = std::numeric_limits<std::int32_t>::max();
  limits.root_keys = keys;
  limits.nested_root = nested_root;
  return limits;
}

DocumentReader::DocumentReader(std::unique_ptr<BufferedReader> source, const DocumentRules& rules)
    : rules_(rules), source_(std::move(source)) {}

DocumentReader::DocumentReader(Rc<SharedDocument> document, const DocumentRules& rules)
    : rules_(rules), source_(std::move(document)) {}

Result<std::optional<Boundary>> DocumentReader::boundary() {
  TESSRA_TRY(ensure_read());
  return boundary_;
}

Result<SharedExtras> DocumentReader::extras() {
  TESSRA_TRY(ensure_read());
  return extras_.get();
}

Result<void> DocumentReader::decode(nbt::Value& holder, nbt::Value*& document) {
  auto decoded = source_.decode(document_limits(rules_.keys, rules_.nested_root), holder);
  if (!decoded)
    return fail(std::string(rules_.prefix) + "Failed to read NBT data: " + decoded.error().message);
  document = *decoded;
  return {};
}

Result<void> DocumentReader::finish(Result<void> taken, nbt::Value* document) {
  // The document is all the format needs, but a cut or damaged file must not
  // pass: the end of the stream is where the gzip trailer is checked.
  if (taken) {
    if (auto rest = source_.skip_to_end(); !rest)
      taken = fail(std::string(rules_.prefix) + "Failed to read NBT data: " + rest.error().message);
  }
  if (taken) {
    read_ = true;
    after_end(*document);
    source_.release();
    return {};
  }
  switch (rules_.after_failure) {
    case AfterFailure::kReadAgain:
      break;
    case AfterFailure::kReadAgainUntilTaken:
      if (taking_) refusal_ = Error{std::string(rules_.refusal)};
      break;
    case AfterFailure::kRepeat:
      refusal_ = taken.error();
      forget();
      break;
  }
  // A document never asked for again is let go.
  if (refusal_) source_.release();
  return taken;
}

}  // namespace tessra
