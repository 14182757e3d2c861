// Format detection over gzip-wrapped bytes: whichever reader wins, blocks lie
// inside the box, come once each and are never air; a race always ends.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detect/any_reader.hpp"
#include "fuzz_support.hpp"
#include "io/gzip.hpp"

namespace {

// Inputs that are not gzip yet are compressed here, so that mutations reach
// the decoded stream the readers see as well as the gzip layer itself.
std::vector<std::byte> as_gzip(const std::uint8_t* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) return {bytes, bytes + size};
  std::vector<std::byte> out;
  {
    tessra::BufferedWriter sink(
        std::make_unique<tessra::GzipSink>(std::make_unique<tessra::VectorSink>(out), 1));
    tessra::fuzz::require(
        sink.write_all(std::span(bytes, size)).has_value() && sink.finish().has_value(),
        "compressing the input failed");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::byte> input = as_gzip(data, size);
  auto detect = [&input] {
    return tessra::AnySchematicInputStream::new_from_known_compressed(
        std::make_unique<tessra::MemorySource>(input));
  };
  auto reader = detect();
  tessra::fuzz::DrainOptions options;
  options.boundary_first = (size & 1) != 0;
  tessra::fuzz::drain(*reader, options);
  tessra::fuzz::check_extras(*reader);
  tessra::fuzz::check_volume(detect);
  return 0;
}
