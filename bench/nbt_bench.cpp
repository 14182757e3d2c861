// NBT throughput: decoding a 10 MB byte array against a plain copy of the
// same bytes, encoding it back, and pulling a structure-like document through
// the token reader. Prints the best of several runs.

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_support.hpp"
#include "io/memory.hpp"
#include "nbt/decode.hpp"
#include "nbt/encode.hpp"
#include "nbt/token_reader.hpp"

namespace {

using namespace tessra;
using bench::Best;
using bench::best_ms;

// Times `f(reader)` over a fresh reader of `doc` each run; building the
// reader (which copies the bytes) is not timed.
template <class F>
double best_ms_reading(int runs, const std::vector<std::byte>& doc, F&& f) {
  Best best;
  for (int i = 0; i < runs; ++i) {
    BufferedReader in(MemorySource::from(doc));
    best.measure([&] { f(in); });
  }
  return best.ms;
}

std::vector<std::byte> big_array_document(std::size_t n) {
  nbt::ByteArray data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::int8_t>(i * 31);
  nbt::Compound c;
  c.set("BlockData", nbt::Value::of_byte_array(std::move(data)));
  std::vector<std::byte> out;
  if (!nbt::encode(nbt::Value::of_compound(std::move(c)), "", out)) std::abort();
  return out;
}

// A structure file's shape: one compound per block with a position list and a state.
std::vector<std::byte> structure_document(int blocks) {
  std::vector<std::byte> out;
  BufferedWriter sink(std::make_unique<VectorSink>(out));
  nbt::Writer w(sink);
  bool ok = w.begin_compound("") && w.begin_list("blocks", nbt::Kind::Compound, blocks);
  for (int i = 0; ok && i < blocks; ++i) {
    ok = w.begin_compound() && w.begin_list("pos", nbt::Kind::Int, 3) && w.write_int(i % 32) &&
         w.write_int(i / 1024) && w.write_int((i / 32) % 32) && w.end_list() &&
         w.write_int("state", i % 7) && w.end_compound();
  }
  ok = ok && w.end_list() && w.end_compound() && sink.flush();
  if (!ok) std::abort();
  return out;
}

}  // namespace

int main() {
  constexpr std::size_t kBytes = 10'000'000;
  const auto doc = big_array_document(kBytes);

  // The floor: copying the same bytes into freshly allocated memory, with the
  // same allocation pattern as a decode (a source alive beside it).
  double copy = best_ms_reading(20, doc, [&](BufferedReader&) {
    std::vector<std::int8_t> dst(doc.size());
    std::memcpy(dst.data(), doc.data(), doc.size());
    if (dst[doc.size() / 2] != static_cast<std::int8_t>(doc[doc.size() / 2])) std::abort();
  });
  double decode = best_ms_reading(20, doc, [&](BufferedReader& in) {
    if (!nbt::decode(in)) std::abort();
  });
  nbt::Value tree;
  {
    BufferedReader in(MemorySource::from(doc));
    tree = *nbt::decode(in);
  }
  double encode = best_ms(20, [&] {
    std::vector<std::byte> out;
    if (!nbt::encode(tree, "", out)) std::abort();
  });
  std::printf(
      "10 MB ByteArray: copy into fresh memory %.2f ms, decode %.2f ms (%.2fx), encode %.2f ms\n",
      copy, decode, decode / copy, encode);

  constexpr int kBlocks = 200'000;
  const auto structure = structure_document(kBlocks);
  std::size_t tokens = 0;
  double pull = best_ms_reading(10, structure, [&](BufferedReader& in) {
    nbt::TokenReader tr(in);
    nbt::Token t;
    tokens = 0;
    while (tr.next(t)) ++tokens;
  });
  double tree_decode = best_ms_reading(10, structure, [&](BufferedReader& in) {
    if (!nbt::decode(in)) std::abort();
  });
  std::printf(
      "structure of %d blocks (%zu bytes, %zu tokens): token reader %.2f ms (%.1f ns/token), "
      "tree decode %.2f ms\n",
      kBlocks, structure.size(), tokens, pull, pull * 1e6 / static_cast<double>(tokens),
      tree_decode);
  return 0;
}
