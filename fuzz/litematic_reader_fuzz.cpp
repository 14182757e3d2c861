// Litematica reader over raw NBT bytes: blocks of every region in XYZ order,
// each position once, inside the box, never air; any input ends cleanly or
// with an error.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "stream/litematic_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessra::fuzz::DrainOptions options;
  options.order = tessra::AxisOrder::XYZ;
  options.boundary_first = (size & 1) != 0;
  tessra::LitematicSchematicInputStream reader(tessra::fuzz::memory_reader(data, size));
  tessra::fuzz::drain(reader, options);
  return 0;
}
