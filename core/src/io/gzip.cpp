#include "io/gzip.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/thread.hpp"

#if TESSRA_INFLATE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace tessra {

namespace {

// zlib's gzip wrapper: 15 window bits plus 16 for the gzip header and trailer.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
constexpr int kMemLevel = 8;

uInt clamp_uint(std::size_t n) { return n > UINT_MAX ? UINT_MAX : static_cast<uInt>(n); }

Bytef* as_bytef(std::byte* p) { return reinterpret_cast<Bytef*>(p); }
// zlib only reads through next_in; its type lacks the const unless ZLIB_CONST.
Bytef* as_bytef(const std::byte* p) {
  return const_cast<Bytef*>(reinterpret_cast<const Bytef*>(p));
}

std::string zlib_message(int rc, const char* msg, const char* fallback) {
  if (rc == Z_MEM_ERROR) return "gzip: out of memory";
  if (msg == nullptr) return std::string("gzip: ") + fallback;
  // The trailer checks say which of the two went wrong in plainer words.
  if (std::strcmp(msg, "incorrect data check") == 0) return "gzip: CRC-32 mismatch";
  if (std::strcmp(msg, "incorrect length check") == 0) return "gzip: uncompressed length mismatch";
  return std::string("gzip: ") + msg;
}

// Starts a gzip compressor at `level`, as every sink here writes one.
Result<void> start_deflate(z_stream& zs, int level) {
  const int rc =
      deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc == Z_STREAM_ERROR) return fail("gzip: invalid compression level " + std::to_string(level));
  if (rc != Z_OK) return fail(zlib_message(rc, zs.msg, "cannot start compressor"));
  return {};
}

// Writes `bytes[done ..]` to `sink`, moving `done` on as it goes, so a call
// after a failure resumes where the sink stopped.
Result<void> write_rest(ByteSink& sink, std::span<const std::byte> bytes, std::size_t& done) {
  while (done < bytes.size()) {
    TESSRA_TRY_ASSIGN(std::size_t n, sink.write(bytes.subspan(done)));
    if (n == 0) return fail(kWriteRefused);
    // A sink that claims more than it was given must not make us skip data.
    done += std::min(n, bytes.size() - done);
  }
  return {};
}

}  // namespace

const char* inflate_backend_name() noexcept {
#if TESSRA_INFLATE_ISAL
  return "isa-l";
#else
  return "zlib";
#endif
}

// The input is read kBufferSize bytes at a time into `in`, of which
// [pos, end) is not yet taken by a decoder. With ISA-L the bytes of the
// current member are kept from its start (up to kReplayLimit), so that when
// ISA-L refuses the member, zlib can decode it again from there and be the
// one to judge it: the error, its message, or the rest of the member if zlib
// accepts it. A source that reads at any offset is read again from the
// member's start instead, under the same limit, and nothing is kept. zlib
// alone keeps nothing it has taken.
struct GzipSource::Decoder {
  enum class State { kFresh, kDecoding, kBetweenMembers, kEnded, kFailed };
  enum class Inflater { kZlib, kIsal };

  // Bytes of one member kept for zlib to decode again; a longer member drops
  // them, and a fault ISA-L finds after that is named by ISA-L's class of it.
  static constexpr std::size_t kReplayLimit = std::size_t{16} << 20;

  explicit Decoder(std::unique_ptr<ByteSource> source) : inner(std::move(source)) {}
  ~Decoder() { end_zlib(); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  Result<std::size_t> read(std::span<std::byte> out);

  std::unexpected<Error> fail_with(std::string message);
  Result<void> read_more();
  Result<bool> next_member_follows();
  Result<void> start_member();
  Result<void> start_zlib();
  void end_zlib() noexcept;
  /// One call of the member's inflater into `out`; sets `produced` (bytes
  /// for the caller), `progressed` (input taken or output made, also output
  /// dropped while zlib catches up) and `member_end`.
  Result<void> inflate_zlib(std::span<std::byte> out, std::size_t& produced, bool& progressed,
                            bool& member_end);

  std::unique_ptr<ByteSource> inner;
  std::vector<std::byte> in;
  std::uint64_t in_base = 0;  // offset of in[0] in the source
  bool by_offset = false;     // reading on by offset, after reading a member again
  std::size_t pos = 0;
  std::size_t end = 0;
  bool input_ended = false;
  State state = State::kFresh;
  Error error;
  Inflater inflater = Inflater::kZlib;

  z_stream zs{};
  bool zlib_started = false;
  // Output zlib drops before it hands any out: what ISA-L already handed out.
  std::uint64_t zlib_skip = 0;

#if TESSRA_INFLATE_ISAL
  Result<void> inflate_isal(std::span<std::byte> out, std::size_t& produced, bool& progressed,
                            bool& member_end);
  // The member can no longer be read again: a source that held it lets go.
  // The source keeps holding from `in`'s start, so the next member's start
  // is still there when that member asks for it to be held.
  void release_member() noexcept {
    if (held) inner->hold(in_base);
    held = false;
    member_rereadable = false;
  }
  std::unique_ptr<inflate_state> isal;
  std::size_t member_at = 0;        // where the current member starts in `in`
  bool member_kept = false;         // whether in[member_at, end) is all of it so far
  bool member_rereadable = false;   // whether it can be read again from the source
  std::uint64_t member_offset = 0;  // where it starts in the source
  std::optional<bool> rereads;      // whether the source reads at any offset, or holds
  bool holds = false;               // whether it reads again only what it holds
  bool held = false;                // whether it is asked to hold the member
  std::uint64_t reread_end = 0;     // where the member had been read to when read again
  std::uint64_t delivered = 0;      // bytes of the current member handed out
#endif
};

GzipSource::GzipSource(std::unique_ptr<ByteSource> inner)
    : decoder_(std::make_unique<Decoder>(std::move(inner))) {}

GzipSource::~GzipSource() = default;

Result<std::size_t> GzipSource::read(std::span<std::byte> out) { return decoder_->read(out); }

std::unexpected<Error> GzipSource::Decoder::fail_with(std::string message) {
  end_zlib();
  state = State::kFailed;
  error = Error{message};
  return fail(std::move(message));
}

void GzipSource::Decoder::end_zlib() noexcept {
  if (zlib_started) inflateEnd(&zs);
  zlib_started = false;
}

Result<void> GzipSource::Decoder::read_more() {
  std::size_t keep = pos;
#if TESSRA_INFLATE_ISAL
  if (member_kept && end - member_at + kBufferSize > kReplayLimit) member_kept = false;
  if (member_rereadable && in_base + end - member_offset + kBufferSize > kReplayLimit)
    release_member();
  // Read again up to where it had come: what the source held may go.
  if (held && !member_rereadable && in_base + end >= reread_end) release_member();
  if (member_kept) keep = member_at;
#endif
  if (keep > 0) {
    // What no decoder needs again goes; the rest moves to the front.
    std::memmove(in.data(), in.data() + keep, end - keep);
    pos -= keep;
    end -= keep;
    in_base += keep;
#if TESSRA_INFLATE_ISAL
    member_at -= std::min(member_at, keep);
#endif
  }
  if (in.size() < end + kBufferSize) in.resize(end + kBufferSize);
  const auto room = std::span(in).subspan(end, kBufferSize);
  TESSRA_TRY_ASSIGN(std::size_t n,
                    by_offset ? inner->read_at(in_base + end, room) : inner->read(room));
  n = std::min(n, kBufferSize);
  end += n;
  if (n == 0) input_ended = true;
  return {};
}

Result<bool> GzipSource::Decoder::next_member_follows() {
  while (end - pos < 2 && !input_ended) TESSRA_TRY(read_more());
  return end - pos >= 2 && in[pos] == std::byte{0x1f} && in[pos + 1] == std::byte{0x8b};
}

Result<void> GzipSource::Decoder::start_zlib() {
  // Same window bits and gzip wrapper for every member; only its state starts over.
  const int rc = zlib_started ? inflateReset(&zs) : inflateInit2(&zs, kGzipWindowBits);
  if (rc != Z_OK) {
    if (!zlib_started) zs = z_stream{};
    return fail_with(zlib_message(rc, zs.msg, "cannot start decoder"));
  }
  zlib_started = true;
  inflater = Inflater::kZlib;
  return {};
}

Result<void> GzipSource::Decoder::start_member() {
  zlib_skip = 0;
#if TESSRA_INFLATE_ISAL
  if (!rereads) {
    holds = !inner->positional() && inner->can_hold();
    rereads = inner->positional() || holds;
  }
  member_at = pos;
  member_offset = in_base + pos;
  member_kept = !*rereads;
  member_rereadable = *rereads;
  if (holds) {
    inner->hold(member_offset);
    held = true;
  }
  delivered = 0;
  // ISA-L accepts reserved flags, and checks the method only once it holds
  // the whole fixed header; zlib refuses both at the byte. A member whose
  // first four bytes zlib would refuse, or that has fewer, goes to zlib.
  while (end - pos < 4 && !input_ended) TESSRA_TRY(read_more());
  if (end - pos < 4 || in[pos] != std::byte{0x1f} || in[pos + 1] != std::byte{0x8b} ||
      in[pos + 2] != std::byte{8} || (in[pos + 3] & std::byte{0xe0}) != std::byte{0}) {
    member_kept = false;
    release_member();
    return start_zlib();
  }
  // isal_inflate_init sets what decoding reads; the tables fill as blocks come.
  if (!isal) isal = std::make_unique_for_overwrite<inflate_state>();
  isal_inflate_init(isal.get());
  isal->crc_flag = ISAL_GZIP;
  inflater = Inflater::kIsal;
  return {};
#else
  return start_zlib();
#endif
}

Result<void> GzipSource::Decoder::inflate_zlib(std::span<std::byte> out, std::size_t& produced,
                                               bool& progressed, bool& member_end) {
  // While catching up, output goes to a scratch buffer no larger than what
  // is still to drop, so the first byte to keep lands in `out`.
  std::byte scratch[kBufferSize];
  const bool dropping = zlib_skip > 0;
  const std::span<std::byte> target =
      dropping ? std::span<std::byte>(scratch, std::min<std::uint64_t>(kBufferSize, zlib_skip))
               : out;
  const uInt room = clamp_uint(target.size());
  zs.next_in = as_bytef(in.data() + pos);
  zs.avail_in = clamp_uint(end - pos);
  zs.next_out = as_bytef(target.data());
  zs.avail_out = room;
  const uInt offered = zs.avail_in;
  const int rc = inflate(&zs, Z_NO_FLUSH);
  pos += offered - zs.avail_in;
  const std::size_t made = room - zs.avail_out;
  progressed = made > 0 || zs.avail_in != offered;
  if (dropping) {
    zlib_skip -= made;
  } else {
    produced = made;
  }
  if (rc == Z_STREAM_END) {
    // zlib has checked the trailer's CRC-32 and length by now. A member that
    // ends before the bytes ISA-L handed out cannot have given them.
    if (zlib_skip > 0) return fail_with("gzip: invalid compressed data");
    member_end = true;
    return {};
  }
  if (rc != Z_OK && rc != Z_BUF_ERROR)
    return fail_with(zlib_message(rc, zs.msg, "invalid compressed data"));
  return {};
}

#if TESSRA_INFLATE_ISAL
Result<void> GzipSource::Decoder::inflate_isal(std::span<std::byte> out, std::size_t& produced,
                                               bool& progressed, bool& member_end) {
  inflate_state& st = *isal;
  const auto room = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX));
  const auto offered = static_cast<std::uint32_t>(std::min<std::size_t>(end - pos, UINT32_MAX));
  st.next_in = reinterpret_cast<std::uint8_t*>(in.data() + pos);
  st.avail_in = offered;
  st.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  st.avail_out = room;
  const int rc = isal_inflate(&st);
  pos += offered - st.avail_in;
  const std::size_t made = room - st.avail_out;
  progressed = made > 0 || st.avail_in != offered;
  if (rc < 0) {
    if (member_kept || member_rereadable) {
      // zlib decides: it decodes the member again from its start, drops what
      // was handed out, and goes on from there. This call's output is dropped.
      if (member_kept) {
        pos = member_at;
      } else {
        reread_end = in_base + end;
        in_base = member_offset;
        pos = end = 0;
        input_ended = false;
        by_offset = true;
      }
      member_kept = false;
      member_rereadable = false;
      TESSRA_TRY(start_zlib());
      zlib_skip = delivered;
      progressed = true;
      return {};
    }
    switch (rc) {
      case ISAL_INVALID_BLOCK:
        return fail_with("gzip: invalid block");
      case ISAL_INVALID_SYMBOL:
        return fail_with("gzip: invalid code");
      case ISAL_INVALID_LOOKBACK:
        return fail_with("gzip: invalid distance too far back");
      case ISAL_INCORRECT_CHECKSUM:
        return fail_with("gzip: CRC-32 or uncompressed length mismatch");
      default:
        return fail_with("gzip: invalid compressed data");
    }
  }
  produced = made;
  delivered += made;
  // ISA-L has checked the trailer's CRC-32 and length by now.
  member_end = st.block_state == ISAL_BLOCK_FINISH;
  return {};
}
#endif

Result<std::size_t> GzipSource::Decoder::read(std::span<std::byte> out) {
  if (state == State::kEnded) return 0;
  if (state == State::kFailed) return std::unexpected(error);
  if (out.empty()) return 0;
  for (;;) {
    if (state == State::kBetweenMembers) {
      TESSRA_TRY_ASSIGN(bool follows, next_member_follows());
      if (!follows) {
        end_zlib();
        state = State::kEnded;
        return 0;
      }
    }
    if (state != State::kDecoding) {
      TESSRA_TRY(start_member());
      state = State::kDecoding;
    }
    if (pos == end && !input_ended) TESSRA_TRY(read_more());
    std::size_t produced = 0;
    bool progressed = false;
    bool member_end = false;
#if TESSRA_INFLATE_ISAL
    if (inflater == Inflater::kIsal) {
      TESSRA_TRY(inflate_isal(out, produced, progressed, member_end));
    } else {
      TESSRA_TRY(inflate_zlib(out, produced, progressed, member_end));
    }
#else
    TESSRA_TRY(inflate_zlib(out, produced, progressed, member_end));
#endif
    if (member_end) {
      state = State::kBetweenMembers;
#if TESSRA_INFLATE_ISAL
      member_kept = false;
      release_member();
#endif
      if (produced > 0) return produced;
      continue;
    }
    if (produced > 0) return produced;
    if (pos == end) {
      if (input_ended && !progressed) return fail_with(kGzipUnexpectedEnd);
      continue;
    }
    // Input left, room left, nothing taken: waiting again would never end.
    if (!progressed) return fail_with("gzip: decoder made no progress");
  }
}

GzipSink::GzipSink(std::unique_ptr<ByteSink> inner, int level)
    : inner_(std::move(inner)), level_(level), out_(kBufferSize) {}

GzipSink::~GzipSink() {
  if (!finish_called_) (void)finish();
  end_compressor();
}

void GzipSink::end_compressor() noexcept {
  if (started_) deflateEnd(&zs_);
  started_ = false;
}

Result<void> GzipSink::start() {
  if (started_ || compressed_all_) return {};
  TESSRA_TRY(start_deflate(zs_, level_));
  started_ = true;
  zs_.next_out = as_bytef(out_.data());
  zs_.avail_out = clamp_uint(out_.size());
  return {};
}

Result<void> GzipSink::drain() {
  const std::size_t produced = out_.size() - zs_.avail_out;
  TESSRA_TRY(write_rest(*inner_, std::span<const std::byte>(out_.data(), produced), out_done_));
  out_done_ = 0;
  zs_.next_out = as_bytef(out_.data());
  zs_.avail_out = clamp_uint(out_.size());
  return {};
}

Result<std::size_t> GzipSink::write(std::span<const std::byte> data) {
  if (finish_called_) return fail("gzip: write after the end of the stream");
  if (data.empty()) return 0;
  TESSRA_TRY(start());
  std::size_t taken = 0;
  while (taken < data.size()) {
    if (zs_.avail_out == 0) {
      auto drained = drain();
      if (!drained) {
        if (taken > 0) return taken;
        return std::unexpected(std::move(drained.error()));
      }
    }
    const uInt chunk = clamp_uint(data.size() - taken);
    zs_.next_in = as_bytef(data.data() + taken);
    zs_.avail_in = chunk;
    int rc = deflate(&zs_, Z_NO_FLUSH);
    taken += chunk - zs_.avail_in;
    // Never keep a pointer into the caller's memory.
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    if (rc == Z_STREAM_ERROR) return fail("gzip: compressor state is corrupt");
  }
  return taken;
}

Result<void> GzipSink::flush() {
  if (started_) {
    // Pull what zlib holds back, without the flush point that Z_SYNC_FLUSH
    // would add: the bytes come out as they would have later.
    for (;;) {
      TESSRA_TRY(drain());
      if (compressed_all_) break;
      int rc = deflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return fail("gzip: compressor state is corrupt");
      if (zs_.avail_out == out_.size()) break;
    }
  }
  return inner_->flush();
}

Result<void> GzipSink::finish() {
  if (finished_) return {};
  finish_called_ = true;
  TESSRA_TRY(start());
  while (!compressed_all_) {
    if (zs_.avail_out == 0) TESSRA_TRY(drain());
    int rc = deflate(&zs_, Z_FINISH);
    if (rc == Z_STREAM_END) {
      compressed_all_ = true;
    } else if (rc == Z_STREAM_ERROR) {
      return fail("gzip: compressor state is corrupt");
    } else if (zs_.avail_out != 0) {
      // Z_FINISH only stops early for want of room; anything else would loop forever.
      return fail("gzip: compressor made no progress");
    }
  }
  TESSRA_TRY(drain());
  TESSRA_TRY(inner_->finish());
  finished_ = true;
  end_compressor();
  return {};
}

// ---------------------------------------------------------------------------
// Compressing on a thread of its own

struct BackgroundGzipSink::Worker {
  ~Worker() {
    // The thread finishes the block it holds before it sees the request.
    thread.request_stop();
    (void)thread.join();
    if (started) deflateEnd(&zs);
  }

  // Compresses `input` (and ends the member when `last`) into `output`.
  // Runs on the thread, or on the caller's when no thread could start.
  void compress() noexcept {
    try {
      std::byte chunk[64 << 10];
      zs.next_in = as_bytef(input.data());
      zs.avail_in = clamp_uint(input.size());
      for (;;) {
        zs.next_out = as_bytef(chunk);
        zs.avail_out = sizeof chunk;
        const int rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        output.insert(output.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
        if (rc == Z_STREAM_ERROR) {
          failure = "gzip: compressor state is corrupt";
          break;
        }
        if (last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) break;
        if (last && zs.avail_out != 0) {
          // Z_FINISH only stops early for want of room; anything else would loop forever.
          failure = "gzip: compressor made no progress";
          break;
        }
      }
    } catch (const std::bad_alloc&) {
      // Caught per block, so the caller waiting for this one hears of it.
      failure = "gzip: out of memory";
    }
    zs.next_in = nullptr;
    zs.avail_in = 0;
    input.clear();
  }

  void run(std::stop_token token) noexcept {
    std::unique_lock lock(mutex);
    while (ready.wait(lock, token, [this] { return busy; })) {
      lock.unlock();
      compress();
      lock.lock();
      busy = false;
      done.notify_all();
    }
  }

  // Hands the block over, or compresses it here when no thread starts.
  void submit() {
    {
      std::lock_guard lock(mutex);
      busy = true;
    }
    if (!thread.running() && !no_thread)
      no_thread = !thread.start([this](std::stop_token t) { run(t); });
    if (no_thread) {
      compress();
      std::lock_guard lock(mutex);
      busy = false;
      return;
    }
    ready.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return !busy; });
  }

  z_stream zs{};
  bool started = false;
  // Shared with the thread; `input`, `output`, `last` and `failure` belong
  // to whoever holds the block: the thread while `busy`, the caller otherwise.
  std::mutex mutex;
  std::condition_variable_any ready;  // also woken by the stop request
  std::condition_variable done;
  bool busy = false;
  bool no_thread = false;
  std::vector<std::byte> input;
  std::vector<std::byte> output;
  bool last = false;
  std::optional<std::string> failure;
  Thread thread;  // last: stopped before the rest goes
};

BackgroundGzipSink::BackgroundGzipSink(std::unique_ptr<ByteSink> inner, int level)
    : inner_(std::move(inner)), level_(level), worker_(std::make_unique<Worker>()) {}

BackgroundGzipSink::~BackgroundGzipSink() {
  if (!finish_called_) (void)finish();
  worker_.reset();
}

Result<void> BackgroundGzipSink::start() {
  if (started_) return {};
  Worker& w = *worker_;
  TESSRA_TRY(start_deflate(w.zs, level_));
  w.started = true;
  started_ = true;
  staging_.reserve(kBlockSize);
  return {};
}

Result<void> BackgroundGzipSink::write_pending() {
  TESSRA_TRY(write_rest(*inner_, pending_, pending_done_));
  pending_.clear();
  pending_done_ = 0;
  return {};
}

Result<void> BackgroundGzipSink::collect() {
  Worker& w = *worker_;
  w.wait();
  if (w.failure) return fail(*w.failure);
  if (!w.output.empty()) {
    if (pending_.empty()) {
      pending_.swap(w.output);
    } else {
      pending_.insert(pending_.end(), w.output.begin(), w.output.end());
      w.output.clear();
    }
  }
  return write_pending();
}

Result<void> BackgroundGzipSink::hand_over(bool last) {
  TESSRA_TRY(collect());
  Worker& w = *worker_;
  w.input.swap(staging_);
  w.last = last;
  w.submit();
  return {};
}

Result<std::size_t> BackgroundGzipSink::write(std::span<const std::byte> data) {
  if (finish_called_) return fail("gzip: write after the end of the stream");
  if (error_) return std::unexpected(*error_);
  if (data.empty()) return 0;
  TESSRA_TRY(start());
  staging_.insert(staging_.end(), data.begin(), data.end());
  if (staging_.size() >= kBlockSize) {
    if (auto handed = hand_over(false); !handed) error_ = handed.error();
  }
  return data.size();
}

Result<void> BackgroundGzipSink::flush() {
  if (error_) return std::unexpected(*error_);
  if (started_ && !compressed_all_) {
    if (!staging_.empty()) TESSRA_TRY(hand_over(false));
    TESSRA_TRY(collect());
  }
  return inner_->flush();
}

Result<void> BackgroundGzipSink::finish() {
  if (finished_) return {};
  finish_called_ = true;
  if (error_ && !compressed_all_) return std::unexpected(*error_);
  TESSRA_TRY(start());
  if (!compressed_all_) {
    if (!last_handed_over_) {
      TESSRA_TRY(hand_over(true));
      last_handed_over_ = true;
    }
    TESSRA_TRY(collect());
    compressed_all_ = true;
  }
  TESSRA_TRY(write_pending());
  TESSRA_TRY(inner_->finish());
  finished_ = true;
  return {};
}

}  // namespace tessra
