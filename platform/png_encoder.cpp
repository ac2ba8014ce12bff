#include "png_encoder.hpp"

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

#include "idat_chunker.hpp"
#include "memory.hpp"
#include "png_filter.hpp"
#include "process.hpp"

namespace platform {

// ---------------------------------------------------------------------------------------------
// Row filter

namespace {

// A filter predicts each byte from its neighbours in the raw rows: a to its left (one pixel
// back), b above it and c above a; outside the row they are 0. The filtered byte is the raw byte
// minus the prediction, modulo 256.
using Predictor = std::uint8_t (*)(std::uint8_t a, std::uint8_t b, std::uint8_t c);

std::uint8_t predictSub(std::uint8_t a, std::uint8_t, std::uint8_t) { return a; }
std::uint8_t predictUp(std::uint8_t, std::uint8_t b, std::uint8_t) { return b; }

std::uint8_t predictAverage(std::uint8_t a, std::uint8_t b, std::uint8_t) {
  return static_cast<std::uint8_t>((unsigned{a} + unsigned{b}) / 2);
}

std::uint8_t distance(std::uint8_t x, std::uint8_t y) {
  return static_cast<std::uint8_t>(std::max(x, y) - std::min(x, y));
}

// The neighbour nearest to p = a + b - c; ties go to a, then to b. The distances are
// pa = |p - a| = |b - c|, pb = |p - b| = |a - c| and pc = |p - c| = |(a - c) + (b - c)|.
// When a and b lie on the same side of c, pc = pa + pb, so pa <= pc and pb <= pc hold; otherwise
// pc = |pa - pb|. Written so, every value fits in a byte and the compilers predict 16 bytes at a
// time.
std::uint8_t predictPaeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const std::uint8_t pa = distance(b, c);
  const std::uint8_t pb = distance(a, c);
  const bool sameSide = (a >= c) == (b >= c);
  const std::uint8_t pcApart = distance(pa, pb);
  // Bitwise rather than short-circuit operators, so that the loop has no branches.
  const bool paWithinPc = sameSide | (pa <= pcApart);
  const bool pbWithinPc = sameSide | (pb <= pcApart);
  return ((pa <= pb) & paWithinPc) ? a : (pbWithinPc ? b : c);
}

struct FilterInput {
  std::span<const std::uint8_t> raw;
  std::span<const std::uint8_t> above;
  std::size_t bytesPerPixel;
};

// The first pixel has only zeros to its left; from the second on, every byte's neighbours lie in
// the raw rows, and the loop over them has no test inside, so that the compilers vectorise it.
template <Predictor predict>
void filterWith(const FilterInput& in, std::uint8_t* out) {
  // Locals, not reads through in: out could alias it as far as the compilers can tell.
  const std::size_t length = in.raw.size();
  const std::size_t back = in.bytesPerPixel;
  const std::uint8_t* raw = in.raw.data();
  const std::uint8_t* above = in.above.data();
  for (std::size_t i = 0; i < back; ++i) {
    out[i] = static_cast<std::uint8_t>(raw[i] - predict(0, above[i], 0));
  }
  for (std::size_t i = back; i < length; ++i) {
    out[i] = static_cast<std::uint8_t>(raw[i] - predict(raw[i - back], above[i], above[i - back]));
  }
}

// The raw row is the None candidate itself, so there is nothing to compute.
void keepRaw(const FilterInput&, std::uint8_t*) {}

using FilterPass = void (*)(const FilterInput&, std::uint8_t* out);

// The filtered byte read as a signed byte, by magnitude: the smaller of d and 256 - d, modulo 256
// (128 counts 128).
std::uint8_t magnitude(std::uint8_t d) { return std::min(d, static_cast<std::uint8_t>(-d)); }

// The sum of the magnitudes of the filtered bytes. Blocks of 256 bytes are summed in 16 bits,
// which hold 256 magnitudes of at most 128 each and let the compilers add 8 or 16 bytes at a time.
std::uint32_t costOf(std::span<const std::uint8_t> filtered) {
  constexpr std::size_t block = 256;
  std::uint32_t cost = 0;
  std::size_t i = 0;
  for (; i + block <= filtered.size(); i += block) {
    std::uint16_t blockCost = 0;
    for (std::size_t k = i; k < i + block; ++k) {
      blockCost = static_cast<std::uint16_t>(blockCost + magnitude(filtered[k]));
    }
    cost += blockCost;
  }
  for (; i < filtered.size(); ++i) {
    cost += magnitude(filtered[i]);
  }
  return cost;
}

struct Trial {
  FilterType type;
  FilterPass pass;
};

// The order in which the candidates are tried; on equal costs the one tried earlier is kept.
constexpr std::array<Trial, filterTypeCount> trialOrder{{
    {FilterType::up, &filterWith<predictUp>},
    {FilterType::paeth, &filterWith<predictPaeth>},
    {FilterType::none, &keepRaw},
    {FilterType::sub, &filterWith<predictSub>},
    {FilterType::average, &filterWith<predictAverage>},
}};

std::size_t indexOf(FilterType type) { return static_cast<std::size_t>(type); }

}  // namespace

RowFilter::RowFilter(std::size_t rowLength, std::size_t bytesPerPixel)
    : rowLength_(rowLength),
      bytesPerPixel_(bytesPerPixel),
      storage_(allocateBytes((filterTypeCount + 1) * (rowLength + 1))) {
  assert(bytesPerPixel > 0 && rowLength % bytesPerPixel == 0);
  std::uint8_t* next = storage_.get();
  for (std::uint8_t*& candidate : candidates_) {
    candidate = next;
    next += rowLength + 1;
  }
  // Zero-filled, as the row above the first row must be.
  previous_ = next;
}

std::span<std::uint8_t> RowFilter::rawRow() {
  return {candidates_[indexOf(FilterType::none)] + 1, rowLength_};
}

std::span<const std::uint8_t> RowFilter::filterRow() {
  const FilterInput in{rawRow(), {previous_ + 1, rowLength_}, bytesPerPixel_};
  FilterType chosen = trialOrder.front().type;
  std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
  // Every candidate is summed in full. Giving up on one as soon as its sum reaches the best so far
  // would save work, but never change the choice: such a candidate is not strictly cheaper.
  for (const Trial& trial : trialOrder) {
    const std::span<std::uint8_t> candidate(candidates_[indexOf(trial.type)] + 1, rowLength_);
    trial.pass(in, candidate.data());
    const std::uint32_t cost = costOf(candidate);
    if (cost < best) {  // strictly cheaper: on equal costs the earlier candidate stays
      best = cost;
      chosen = trial.type;
    }
  }
  std::uint8_t* row = candidates_[indexOf(chosen)];
  row[0] = static_cast<std::uint8_t>(chosen);
  std::swap(candidates_[indexOf(FilterType::none)], previous_);
  return {row, rowLength_ + 1};
}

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
