#include "detect/any_reader.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "formats/registry.hpp"
#include "io/gzip.hpp"
#include "io/shared_stream.hpp"
#include "nbt/shared_document.hpp"

namespace tessra {

namespace {

constexpr const char* kNoMatch = "No matching format found";

// What the readers of whole documents share: every root entry one of them
// reads is kept, as each would keep it alone.
nbt::DecodeLimits shared_document_limits() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> all;
    for (const FormatEntry& format : formats()) {
      for (const std::string_view key : format.document_keys) {
        if (std::find(all.begin(), all.end(), key) == all.end()) all.push_back(key);
      }
    }
    return all;
  }();
  nbt::DecodeLimits limits;
  limits.max_array_length = std::numeric_limits<std::int32_t>::max();
  limits.root_keys = keys;
  limits.nested_root = "Schematic";
  return limits;
}

// A document decoded on a thread of its own is decoded while the others read
// on the caller's thread; its readers then take their turn last, when the
// decode is most likely done.
constexpr int kAfterEveryOther = 1 << 20;

// Where a reader goes when volumes are filled directly: readers of no known
// format after every known one, in the order given.
int volume_turn(const SchematicInputStream& reader) {
  const FormatEntry* format = find_format(reader.format_name());
  return format != nullptr ? format->volume_turn : kAfterEveryOther;
}

}  // namespace

void AnySchematicInputStream::refused(const Candidate& c, const Error& error) {
  const FormatEntry* format = find_format(c.reader->format_name());
  if (format == nullptr || !format->named) return;
  std::string_view why = error.message;
  if (why.starts_with(format->message_prefix)) why.remove_prefix(format->message_prefix.size());
  reasons_.emplace_back(format - formats().data(),
                        "as " + std::string(format->label) + ": " + std::string(why));
}

// The message stays the same whatever the input; why each format refused it
// comes as notes, in the registry's order.
std::unexpected<Error> AnySchematicInputStream::no_match() const {
  auto sorted = reasons_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Error error{kNoMatch};
  for (auto& [order, note] : sorted) error.notes.push_back(std::move(note));
  return std::unexpected(std::move(error));
}

std::unique_ptr<AnySchematicInputStream> AnySchematicInputStream::make(
    std::unique_ptr<ByteSource> source, std::vector<ReaderConstructor> constructors) {
  auto any = std::make_unique<AnySchematicInputStream>();
  const Rc<SharedStream> shared = SharedStream::make(std::move(source));
  any->candidates_.reserve(constructors.size());
  for (auto& construct : constructors) {
    auto cursor = std::make_unique<BufferedReader>(SharedStream::fork(shared));
    any->candidates_.push_back(Candidate{construct(std::move(cursor)), {}, 0, 0});
  }
  return any;
}

std::unique_ptr<AnySchematicInputStream> AnySchematicInputStream::new_from_known(
    std::unique_ptr<ByteSource> source) {
  const Rc<SharedStream> shared = SharedStream::make(std::move(source));
  return from_cursors([&] { return std::make_unique<BufferedReader>(SharedStream::fork(shared)); });
}

std::unique_ptr<AnySchematicInputStream> AnySchematicInputStream::new_from_known_compressed(
    std::unique_ptr<ByteSource> compressed) {
  // Files and memory are read again by each cursor rather than buffered.
  const Rc<SharedStream> shared = SharedStream::make(std::move(compressed), kBufferSize, true);
  const auto cursor = [&shared] {
    return std::make_unique<BufferedReader>(
        std::make_unique<GzipSource>(SharedStream::fork(shared)));
  };
  // The shared document is decoded on a thread of its own. Read by
  // position, its cursor shares nothing with the others; otherwise it follows
  // them, and this thread brings in its bytes while waiting for it.
  if (shared->by_position()) return from_cursors(cursor, BackgroundDocument{cursor(), {}, nullptr});
  auto follower = SharedStream::fork(shared);
  VirtualReader* const following = follower.get();
  return from_cursors(cursor,
                      BackgroundDocument{std::make_unique<BufferedReader>(
                                             std::make_unique<GzipSource>(std::move(follower))),
                                         [shared] { return shared->pump(); }, following});
}

std::unique_ptr<AnySchematicInputStream> AnySchematicInputStream::from_cursors(
    const std::function<std::unique_ptr<BufferedReader>()>& cursor,
    std::optional<BackgroundDocument> background) {
  auto any = std::make_unique<AnySchematicInputStream>();
  // The readers of whole documents read one decode of it between them.
  const auto document = Rc<SharedDocument>::make(
      background ? std::move(background->cursor) : cursor(), shared_document_limits());
  for (const FormatEntry& format : formats()) {
    auto reader = format.make_document_reader != nullptr ? format.make_document_reader(document)
                                                         : format.make_reader(cursor());
    any->candidates_.push_back(Candidate{std::move(reader), {}, 0, format.detection_turn});
  }
  if (background) {
    any->background_ = PendingDecode{document, std::move(background->pump), background->follower};
  }
  return any;
}

// `open` reads nothing: the document's thread starts with the first call
// that reads.
void AnySchematicInputStream::start_background_decode() {
  if (!background_) return;
  PendingDecode pending = std::move(*background_);
  background_.reset();
  if (pending.follower != nullptr) pending.follower->follow(true);
  VirtualReader* const follower = pending.follower;
  pending.document->decode_in_background(std::move(pending.pump), [follower] {
    if (follower != nullptr) follower->follow(false);
  });
  if (pending.document->decoding_in_background()) {
    for (Candidate& c : candidates_) {
      const FormatEntry* format = c.reader ? find_format(c.reader->format_name()) : nullptr;
      if (format != nullptr && format->make_document_reader != nullptr) c.turn = kAfterEveryOther;
    }
  } else if (pending.follower != nullptr) {
    // No thread: decoded in line, its cursor reads the source itself.
    pending.follower->follow(false);
  }
}

ReadResult AnySchematicInputStream::take(Candidate& winner, std::vector<Block>& blocks,
                                         std::size_t limit) {
  const std::size_t owed = winner.pending.size() - winner.pending_front;
  if (owed == 0) return ended_ ? ReadResult(kEndOfStream) : winner.reader->read(blocks, limit);
  const std::size_t n = std::min(limit, owed);
  auto first = winner.pending.begin() + static_cast<std::ptrdiff_t>(winner.pending_front);
  blocks.insert(blocks.end(), std::make_move_iterator(first),
                std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
  winner.pending_front += n;
  if (winner.pending_front == winner.pending.size()) {
    // Release the memory of the race once it is handed out.
    std::vector<Block>().swap(winner.pending);
    winner.pending_front = 0;
  }
  return std::optional<std::size_t>(n);
}

// Each candidate reads through a cursor of its own, so the order in which they
// are asked changes no outcome, only what stays buffered (see `Candidate::turn`).
std::vector<std::size_t> AnySchematicInputStream::evaluation_order() const {
  std::vector<std::size_t> order(candidates_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return candidates_[a].turn < candidates_[b].turn;
  });
  return order;
}

ReadResult AnySchematicInputStream::read(std::vector<Block>& blocks, std::size_t limit) {
  start_background_decode();
  if (candidates_.size() == 1) return take(candidates_.front(), blocks, limit);

  std::vector<bool> drop(candidates_.size(), false);
  std::optional<std::size_t> first_ended;  // in race order
  for (const std::size_t i : evaluation_order()) {
    Candidate& c = candidates_[i];
    std::vector<Block> produced;
    auto outcome = c.reader->read(produced, limit);
    if (!outcome) {
      drop[i] = true;
      refused(c, outcome.error());
      c.reader.reset();  // its cursor no longer holds bytes back for the others
    } else if (!*outcome) {
      drop[i] = true;
      finished_ = true;
      // One that handed out blocks during the race does not stand for a
      // file without blocks.
      if (c.pending.empty() && (!first_ended || i < *first_ended)) first_ended = i;
    } else {
      c.pending.insert(c.pending.end(), std::make_move_iterator(produced.begin()),
                       std::make_move_iterator(produced.end()));
    }
  }
  // A reader that read the whole input without a block is the format when
  // no other is left: it keeps answering for the format, the box and the
  // extras, so the answers do not depend on which call came first.
  bool live = false;
  for (std::size_t i = 0; i < candidates_.size(); ++i) live = live || !drop[i];
  if (!live && first_ended) {
    drop[*first_ended] = false;
    ended_ = true;
  }
  for (std::size_t i = candidates_.size(); i-- > 0;) {
    if (drop[i]) candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  if (candidates_.empty()) {
    if (finished_) return ReadResult(kEndOfStream);
    return no_match();
  }
  if (candidates_.size() == 1) return take(candidates_.front(), blocks, limit);
  return std::optional<std::size_t>(0);
}

Result<std::optional<Boundary>> AnySchematicInputStream::boundary() {
  start_background_decode();
  if (candidates_.size() == 1) return candidates_.front().reader->boundary();

  std::vector<bool> drop(candidates_.size(), false);
  for (const std::size_t i : evaluation_order()) {
    if (auto box = candidates_[i].reader->boundary(); !box) {
      drop[i] = true;
      refused(candidates_[i], box.error());
      candidates_[i].reader.reset();
    }
  }
  for (std::size_t i = candidates_.size(); i-- > 0;) {
    if (drop[i]) candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  if (candidates_.empty()) return no_match();
  if (candidates_.size() == 1) return candidates_.front().reader->boundary();
  return std::optional<Boundary>();
}

// ---------------------------------------------------------------------------
// Direct path into a block volume. A race of block reads would keep every
// reader that survives its first read; here each candidate fills a volume of
// its own, and one that fails before it would have handed out a full first
// read counts as dropped by that read. Candidates that cannot match fail
// early, so the others' volumes are never made for inputs that are not theirs.

Result<void> AnySchematicInputStream::fill_volume(BlockVolume& volume,
                                                  const VolumeOptions& options) {
  start_background_decode();
  if (candidates_.size() == 1 &&
      candidates_.front().pending.size() == candidates_.front().pending_front) {
    return candidates_.front().reader->fill_volume(volume, options);
  }
  // Blocks already handed out by a race, or a race already over: the block
  // stream carries on from there.
  if (candidates_.size() <= 1 || !candidates_.front().pending.empty() || finished_) {
    return SchematicInputStream::fill_volume(volume, options);
  }
  for (const Candidate& c : candidates_) {
    if (!c.pending.empty()) return SchematicInputStream::fill_volume(volume, options);
  }

  // The registry's order (see `FormatEntry::volume_turn`). Inputs that two
  // readers accept do not occur in practice; for them the first in this
  // order wins.
  std::vector<std::size_t> order(candidates_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return volume_turn(*candidates_[a].reader) < volume_turn(*candidates_[b].reader);
  });

  std::optional<std::size_t> empty_winner;  // filled without a block: the race's end mark
  BlockVolume empty;
  for (const std::size_t i : order) {
    BlockVolume attempt;
    auto filled = candidates_[i].reader->fill_volume(attempt, options);
    if (!filled && filled.error().message == kInterrupted) return filled;
    // A box over the caller's limit is refused whichever reader found it.
    const bool survives =
        filled ? attempt.has_blocks()
               : attempt.size_refused() || attempt.blocks_before_failure() >= kTransferBatch;
    if (survives) {
      Candidate winner = std::move(candidates_[i]);
      candidates_.clear();
      candidates_.push_back(std::move(winner));
      if (!filled) {
        volume.set_blocks_before_failure(attempt.blocks_before_failure());
        return filled;
      }
      volume = std::move(attempt);
      return {};
    }
    if (filled && !empty_winner) {
      empty_winner = i;
      empty = std::move(attempt);
    } else {
      if (!filled) refused(candidates_[i], filled.error());
      // Its cursor no longer holds bytes back for the others.
      candidates_[i].reader.reset();
    }
  }
  if (empty_winner) {
    // The race would have ended with no block; the box the reader gave is kept.
    Candidate winner = std::move(candidates_[*empty_winner]);
    candidates_.clear();
    candidates_.push_back(std::move(winner));
    volume = std::move(empty);
    return {};
  }
  candidates_.clear();
  return no_match();
}

Result<SharedExtras> AnySchematicInputStream::extras() {
  start_background_decode();
  // Once the race is over without a reader left, every one ended together.
  if (candidates_.empty()) {
    if (finished_) return no_extras();
    return no_match();
  }
  if (candidates_.size() > 1) TESSRA_TRY(boundary());
  if (candidates_.size() == 1) return candidates_.front().reader->extras();
  for (Candidate& c : candidates_) {
    if (auto extras = c.reader->extras()) return extras;
  }
  return no_match();
}

}  // namespace tessra
