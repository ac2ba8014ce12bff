// Writes a raster as one PNG stream: signature, IHDR, IDAT chunks of one zlib stream, IEND.
#pragma once

#include "image/raster.hpp"
#include "system/byte_stream.hpp"

namespace platform {

// Stops at the first failed write and returns its error; writes nothing after it.
[[nodiscard]] WriteError encodePng(ByteStream& out, const Raster& img);

}  // namespace platform
