// Mojang structure reader over raw NBT bytes: blocks in XYZ order, never air,
// inside the box unless the document repeats "size"; any input ends cleanly or with an error.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "stream/mojang_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessra::fuzz::DrainOptions options;
  options.order = tessra::AxisOrder::XYZ;
  options.boundary_first = (size & 1) != 0;
  options.box_may_miss_blocks = true;
  tessra::MojangSchematicInputStream reader(tessra::fuzz::memory_reader(data, size));
  tessra::fuzz::drain(reader, options);
  return 0;
}
