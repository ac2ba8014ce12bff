#include "image/png_encoder.hpp"

// zlib then takes its input through pointers to const.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "image/idat_chunker.hpp"
#include "image/png_filter.hpp"
#include "system/memory.hpp"
#include "system/process.hpp"

namespace platform {

// ---------------------------------------------------------------------------------------------
// Compression

namespace {

voidpf allocateForZlib(voidpf, uInt items, uInt size) {
  if (size != 0 && items > std::numeric_limits<std::size_t>::max() / size) {
    return Z_NULL;
  }
  return allocateZeroed(std::size_t{items} * size);
}

void releaseForZlib(voidpf, voidpf block) { releaseMemory(block); }

// zlib's memory comes from allocateZeroed, which never fails, so a zlib error is a fault of the
// platform.
[[noreturn]] void deflateFailed(int code) {
  writeDiagnostic("newton: deflate failed: " + std::string(zError(code)) + "\n");
  exitProcess(2);
}

// One zlib stream at the default level, 6.
class Deflater {
 public:
  Deflater() {
    stream_.zalloc = allocateForZlib;
    stream_.zfree = releaseForZlib;
    stream_.opaque = Z_NULL;
    const int status = deflateInit(&stream_, Z_DEFAULT_COMPRESSION);
    if (status != Z_OK) {
      deflateFailed(status);
    }
  }

  ~Deflater() {
    // Z_DATA_ERROR only says that the stream was left unfinished, as after a failed write.
    [[maybe_unused]] const int status = deflateEnd(&stream_);
    assert(status == Z_OK || status == Z_DATA_ERROR);
  }

  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Takes all of input and hands the compressed bytes to takeOutput, one filled part of output
  // at a time. Z_FINISH also ends the stream, its checksum included.
  template <typename TakeOutput>
  void compress(std::span<const std::uint8_t> input, int flush, std::span<std::uint8_t> output,
                TakeOutput&& takeOutput) {
    assert(input.size() <= std::numeric_limits<uInt>::max());
    assert(!output.empty() && output.size() <= std::numeric_limits<uInt>::max());
    stream_.next_in = input.data();
    stream_.avail_in = static_cast<uInt>(input.size());
    int status = Z_OK;
    do {
      stream_.next_out = output.data();
      stream_.avail_out = static_cast<uInt>(output.size());
      status = deflate(&stream_, flush);
      assert(status != Z_STREAM_ERROR);  // the state is intact
      // Z_BUF_ERROR: nothing to do this time, which is no error.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        deflateFailed(status);
      }
      takeOutput(std::span<const std::uint8_t>(output.first(output.size() - stream_.avail_out)));
    } while (stream_.avail_out == 0);
    assert(stream_.avail_in == 0);
    assert(flush != Z_FINISH || status == Z_STREAM_END);
  }

 private:
  z_stream stream_{};
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Chunks

namespace {

using ChunkType = std::array<std::uint8_t, 4>;

constexpr ChunkType headerChunk{'I', 'H', 'D', 'R'};
constexpr ChunkType imageDataChunk{'I', 'D', 'A', 'T'};
constexpr ChunkType endChunk{'I', 'E', 'N', 'D'};

constexpr std::array<std::uint8_t, 8> pngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

constexpr std::uint8_t truecolour = 2;
constexpr std::uint8_t truecolourWithAlpha = 6;

void storeBigEndian32(std::span<std::uint8_t, 4> to, std::uint32_t value) {
  to[0] = static_cast<std::uint8_t>(value >> 24);
  to[1] = static_cast<std::uint8_t>(value >> 16);
  to[2] = static_cast<std::uint8_t>(value >> 8);
  to[3] = static_cast<std::uint8_t>(value);
}

// Hands the stream to the destination write by write until one fails; from then on it writes
// nothing and keeps that first error.
class PngWriter {
 public:
  explicit PngWriter(ByteStream& out) : out_(out) {}

  bool failed() const { return error_.failed(); }
  WriteError error() const { return error_; }

  void writeSignature() { write(pngSignature); }

  // Three writes: length and type, the data (also when empty), the CRC over type and data.
  void writeChunk(const ChunkType& type, std::span<const std::uint8_t> data) {
    assert(data.size() <= 0x7fffffff);
    std::array<std::uint8_t, 8> lengthAndType{};
    storeBigEndian32(std::span(lengthAndType).first<4>(), static_cast<std::uint32_t>(data.size()));
    std::ranges::copy(type, lengthAndType.begin() + 4);
    uLong crc = crc32(0, type.data(), type.size());
    // crc32 takes a null buffer as a request for its initial value, so leave empty data out.
    if (!data.empty()) {
      crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    }
    std::array<std::uint8_t, 4> crcBytes{};
    storeBigEndian32(crcBytes, static_cast<std::uint32_t>(crc));

    write(lengthAndType);
    write(data);
    write(crcBytes);
  }

 private:
  void write(std::span<const std::uint8_t> bytes) {
    if (failed()) {
      return;
    }
    const WriteResult result = out_.write(bytes);
    error_ = result.error;
    assert(error_.failed() || result.taken == bytes.size());
  }

  ByteStream& out_;
  WriteError error_;
};

// Stops at the first row with an alpha byte that is not 255, scanning from the top. Each row is
// checked whole, without an exit inside, so that the compilers vectorise the check.
bool allOpaque(const Raster& img) {
  for (std::int32_t row = 0; row < rasterHeight(img); ++row) {
    const std::span<const std::uint8_t> pixels = rasterRow(img, row);
    std::uint8_t alphas = 255;
    for (std::size_t alpha = 3; alpha < pixels.size(); alpha += pixelBytes) {
      alphas &= pixels[alpha];
    }
    if (alphas != 255) {
      return false;
    }
  }
  return true;
}

std::array<std::uint8_t, 13> headerData(const Raster& img, std::uint8_t colourType) {
  std::array<std::uint8_t, 13> data{};
  storeBigEndian32(std::span(data).first<4>(), static_cast<std::uint32_t>(rasterWidth(img)));
  storeBigEndian32(std::span(data).subspan<4, 4>(), static_cast<std::uint32_t>(rasterHeight(img)));
  data[8] = 8;  // bits per sample
  data[9] = colourType;
  // Compression, filter and interlace methods: deflate, adaptive filtering, none.
  data[10] = data[11] = data[12] = 0;
  return data;
}

// A row's samples as the image data carries them: R, G, B, and A only when it is kept.
void copySamples(std::span<const std::uint8_t> pixels, std::size_t bytesPerPixel,
                 std::span<std::uint8_t> samples) {
  if (bytesPerPixel == static_cast<std::size_t>(pixelBytes)) {
    std::ranges::copy(pixels, samples.begin());
    return;
  }
  // Each pixel's four bytes are copied at once; its alpha byte lands where the next pixel's red
  // goes and is overwritten by it. The last pixel's three bytes are copied alone, so that nothing
  // is written past the row.
  constexpr std::size_t rgb = 3;
  constexpr auto rgba = static_cast<std::size_t>(pixelBytes);
  const std::size_t pixelCount = samples.size() / rgb;
  const std::uint8_t* from = pixels.data();
  std::uint8_t* to = samples.data();
  for (std::size_t pixel = 0; pixel + 1 < pixelCount; ++pixel) {
    std::memcpy(to + pixel * rgb, from + pixel * rgba, rgba);
  }
  std::memcpy(to + (pixelCount - 1) * rgb, from + (pixelCount - 1) * rgba, rgb);
}

// Filters and compresses one row at a time; the compressed bytes leave in image-data chunks as
// the chunk buffer fills.
void writeImageData(PngWriter& png, const Raster& img, std::size_t bytesPerPixel) {
  const std::size_t rowLength = static_cast<std::size_t>(rasterWidth(img)) * bytesPerPixel;
  RowFilter filter(rowLength, bytesPerPixel);
  const OwnedBytes chunkBuffer = allocateBytes(idatChunkBytes);
  const OwnedBytes compressed = allocateBytes(idatChunkBytes);
  const std::span<std::uint8_t> output(compressed.get(), idatChunkBytes);

  IdatChunker chunker(
      std::span(chunkBuffer.get(), idatChunkBytes),
      [&png](std::span<const std::uint8_t> data) { png.writeChunk(imageDataChunk, data); });
  const auto toChunks = [&chunker](std::span<const std::uint8_t> run) { chunker.add(run); };

  {
    Deflater deflater;
    for (std::int32_t row = 0; row < rasterHeight(img); ++row) {
      copySamples(rasterRow(img, row), bytesPerPixel, filter.rawRow());
      deflater.compress(filter.filterRow(), Z_NO_FLUSH, output, toChunks);
      if (png.failed()) {
        return;
      }
    }
    deflater.compress({}, Z_FINISH, output, toChunks);
  }
  // The zlib stream is complete and closed; the rest of the buffer is the last chunk.
  chunker.finish();
}

}  // namespace

WriteError encodePng(ByteStream& out, const Raster& img) {
  assert(rasterWidth(img) > 0 && rasterHeight(img) > 0);
  const bool opaque = allOpaque(img);

  PngWriter png(out);
  png.writeSignature();
  png.writeChunk(headerChunk, headerData(img, opaque ? truecolour : truecolourWithAlpha));
  if (!png.failed()) {
    writeImageData(png, img, opaque ? 3 : 4);
  }
  png.writeChunk(endChunk, {});
  return png.error();
}

}  // namespace platform
