// TRQ reader over raw stream bytes: blocks in the header's walk order, inside
// the box, never air; any input ends cleanly or with an error.

#include <cstddef>
#include <cstdint>

#include "formats/trq/trq_reader.hpp"
#include "fuzz_support.hpp"
#include "io/varint.hpp"

namespace {

// The axis order a well-formed header names, read the way the reader does.
std::optional<tessra::AxisOrder> header_order(const std::uint8_t* data, std::size_t size) {
  auto in = tessra::fuzz::memory_reader(data, size);
  if (!tessra::read_var_long(*in, "")) return std::nullopt;
  for (int i = 0; i < 7; ++i) {
    if (!tessra::read_var_int(*in, "")) return std::nullopt;
  }
  auto b = in->read_byte();
  if (!b || *b < 0) return std::nullopt;
  return tessra::axis_order_from_code(static_cast<std::uint8_t>(*b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessra::fuzz::DrainOptions options;
  options.order = header_order(data, size);
  options.boundary_first = (size & 1) != 0;
  tessra::TRQSchematicInputStream reader(tessra::fuzz::memory_reader(data, size));
  tessra::fuzz::drain(reader, options);
  tessra::fuzz::check_volume([&] {
    return std::make_unique<tessra::TRQSchematicInputStream>(
        tessra::fuzz::memory_reader(data, size));
  });
  return 0;
}
