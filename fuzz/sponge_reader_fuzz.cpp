// Sponge reader over raw NBT bytes: blocks in XYZ order, inside the box,
// never air; any input ends cleanly or with an error, and its block entities
// and entities go through the writers.

#include <cstddef>
#include <cstdint>

#include "formats/sponge/sponge_reader.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessra::fuzz::DrainOptions options;
  options.order = tessra::AxisOrder::XYZ;
  options.boundary_first = (size & 1) != 0;
  tessra::SpongeSchematicInputStream reader(tessra::fuzz::memory_reader(data, size));
  // Asked before or after the blocks: either way the walk is undisturbed.
  if ((size & 2) != 0) tessra::fuzz::check_extras(reader);
  tessra::fuzz::drain(reader, options);
  if ((size & 2) == 0) tessra::fuzz::check_extras(reader);
  tessra::fuzz::check_volume([&] {
    return std::make_unique<tessra::SpongeSchematicInputStream>(
        tessra::fuzz::memory_reader(data, size));
  });
  return 0;
}
