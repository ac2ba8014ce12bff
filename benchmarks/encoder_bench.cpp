// The PNG encoder on the picture: the filter choice alone, deflate alone on the same filtered rows,
// and the whole encoder into a stream that takes every byte and keeps none.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "image/png_encoder.hpp"
#include "image/png_filter.hpp"
#include "render.hpp"

namespace {

// The alpha byte is left out, as encodePng does when every alpha byte is 255.
constexpr std::size_t samplesPerPixel = 3;
constexpr std::size_t rowLength = imgSize * samplesPerPixel;

// Rendered on the first call and shared from then on. The benchmarks reach it before their timed
// loops, so rendering is not measured.
const platform::Raster& picture() {
  static const platform::Raster img = [] {
    platform::Raster made = makeImage();
    renderPixels(made);
    return made;
  }();
  return img;
}

// Pixel 2, for example, is read from bytes 8 to 10 of the raster row and lands in samples 6 to 8.
// samples must hold rowLength bytes.
void copyRow(const platform::Raster& img, std::int32_t row, std::span<std::uint8_t> samples) {
  const std::span<const std::uint8_t> pixels = platform::rasterRow(img, row);
  for (std::size_t px = 0; px < imgSize; ++px) {
    for (std::size_t k = 0; k < samplesPerPixel; ++k) {
      samples[px * samplesPerPixel + k] = pixels[px * platform::pixelBytes + k];
    }
  }
}

// The filtered rows as the encoder hands them to deflate, each with its type byte.
const std::vector<std::uint8_t>& filteredImage() {
  static const std::vector<std::uint8_t> rows = [] {
    std::vector<std::uint8_t> all;
    // One filter serves all rows, because it keeps the previous raw row for the predictions.
    platform::RowFilter filter(rowLength, samplesPerPixel);
    for (std::int32_t row = 0; row < imgSize; ++row) {
      // rawRow is asked for again on each row, since filterRow swaps the raw buffer with the
      // previous one.
      copyRow(picture(), row, filter.rawRow());
      const std::span<const std::uint8_t> filtered = filter.filterRow();
      // The span points into the filter's own buffers, which later rows overwrite, so the bytes
      // are copied out here.
      all.insert(all.end(), filtered.begin(), filtered.end());
    }
    return all;
  }();
  return rows;
}

void filterChoice(benchmark::State& state) {
  const platform::Raster& img = picture();
  for (auto _ : state) {
    // A new filter per iteration gives the first row zeros above it again; its allocation and the
    // row copies are part of the measured time.
    platform::RowFilter filter(rowLength, samplesPerPixel);
    for (std::int32_t row = 0; row < imgSize; ++row) {
      copyRow(img, row, filter.rawRow());
      benchmark::DoNotOptimize(filter.filterRow().data());
    }
  }
}

// zlib at level 6, fed a row at a time, its output dropped.
void deflateAlone(benchmark::State& state) {
  const std::vector<std::uint8_t>& rows = filteredImage();
  std::vector<std::uint8_t> output(32768);
  std::size_t compressed = 0;
  for (auto _ : state) {
    z_stream stream{};
    deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    compressed = 0;
    // The bound is inclusive: after the last row comes one more pass, at offset rows.size(), with
    // no input and Z_FINISH to end the stream.
    for (std::size_t offset = 0; offset <= rows.size(); offset += rowLength + 1) {
      const bool last = offset == rows.size();
      stream.next_in = const_cast<Bytef*>(rows.data() + offset);
      stream.avail_in = last ? 0 : static_cast<uInt>(rowLength + 1);
      do {
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        compressed += output.size() - stream.avail_out;
      } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
  }
  state.counters["compressed_bytes"] = static_cast<double>(compressed);
}

class DiscardingStream : public platform::ByteStream {
 public:
  // Reports every byte as taken and no error, so the encoder runs to its end.
  platform::WriteResult write(std::span<const std::uint8_t> bytes) override {
    written += bytes.size();
    return {bytes.size(), {}};
  }
  std::size_t written = 0;
};

void wholeEncoder(benchmark::State& state) {
  const platform::Raster& img = picture();
  DiscardingStream out;
  for (auto _ : state) {
    // Reset so that png_bytes is the size of one image, not the sum over the iterations.
    out.written = 0;
    benchmark::DoNotOptimize(platform::encodePng(out, img));
  }
  state.counters["png_bytes"] = static_cast<double>(out.written);
}

}  // namespace

BENCHMARK(filterChoice)->Name("Encoder/FilterChoice")->Unit(benchmark::kMillisecond);
BENCHMARK(deflateAlone)->Name("Encoder/DeflateAlone")->Unit(benchmark::kMillisecond);
BENCHMARK(wholeEncoder)->Name("Encoder/Whole")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
