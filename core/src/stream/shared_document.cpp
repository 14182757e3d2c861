/*
 * Decodes a document once and shares it: SharedDocument caches the decoded tree or its error, so
 * later tree() calls return the same pointer or the same error, and skip_to_end() consumes the
 * remaining bytes once, only after a successful decode, then drops the source. DocumentSource
 * forwards to such a document or decodes its own reader into the caller's holder; take_entry moves
 * a named entry out, or copies it when copy is set.
 */
#include "stream/shared_document.hpp"

namespace tessra {

SharedDocument::SharedDocument(std::unique_ptr<BufferedReader> source, nbt::DecodeLimits limits)
    : source_(std::move(source)), limits_(limits) {}

Result<nbt::Value*> SharedDocument::tree() {
  if (!decoded_) {
    decoded_.emplace(nbt::decode(*source_, limits_));
    // Nothing reads on after a failed document.
    if (!*decoded_) source_.reset();
  }
  if (!*decoded_) return std::unexpected(decoded_->error());
  return &**decoded_;
}

Result<void> SharedDocument::skip_to_end() {
  if (!rest_) {
    if (!decoded_ || !*decoded_) return fail("document not decoded");
    rest_.emplace(source_->skip_to_end());
    source_.reset();  // its cursor no longer holds bytes back for the others
  }
  return *rest_;
}

Result<nbt::Value*> DocumentSource::decode(const nbt::DecodeLimits& limits, nbt::Value& holder) {
  if (shared()) {
    // A shared source whose document was already released fails instead of decoding.
    if (!shared_) return fail("document already let go");
    return shared_->tree();
  }
  TESSRA_TRY_ASSIGN(holder, nbt::decode(*own_, limits));
  return &holder;
}

Result<void> DocumentSource::skip_to_end() {
  if (shared()) {
    if (!shared_) return fail("document already let go");
    return shared_->skip_to_end();
  }
  return own_->skip_to_end();
}

std::optional<nbt::Value> take_entry(nbt::Compound& holder, std::string_view name, bool copy) {
  if (!copy) return holder.take(name);
  if (const nbt::Value* v = holder.find(name)) return *v;
  return std::nullopt;
}

}  // namespace tessra
