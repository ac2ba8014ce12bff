// The PNG encoder: filter choice, the image-data chunk buffer, the pattern of writes, failed
// writes, and a round trip through libpng.
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/idat_chunker.hpp"
#include "image/png_encoder.hpp"
#include "image/png_filter.hpp"
#include "image/raster.hpp"

namespace {

using platform::FilterType;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Filter choice

// The filter choice done the long way: every candidate in full, then the cheapest, ties going
// to the one earlier in Up, Paeth, None, Sub, Average. Returns the type byte and the bytes.
Bytes referenceFilter(const Bytes& raw, const Bytes& above, std::size_t bpp) {
  // Builds the whole filtered row for one type, type byte first. The type doubles as the index
  // into predictions, so it must be 0 to 4. The first bpp bytes have no pixel to their left, so a
  // and c read as 0 there.
  const auto candidate = [&](int type) {
    Bytes out{static_cast<std::uint8_t>(type)};
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const int a = i >= bpp ? raw[i - bpp] : 0;
      const int b = above[i];
      const int c = i >= bpp ? above[i - bpp] : 0;
      const int p = a + b - c;
      const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      // Ties go to the left byte, then the one above, then the one above left. With a = 10, b = 20
      // and c = 15, p is 15, the distances are 5, 5 and 0, and c is the prediction.
      const int paeth = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
      // The average is taken in int, so the sum keeps its ninth bit: 200 and 100 give 150, where
      // an 8-bit sum would give 22.
      const int predictions[] = {0, a, b, (a + b) / 2, paeth};
      // The difference is kept modulo 256: a raw byte of 1 with a prediction of 3 is stored as
      // 254.
      out.push_back(static_cast<std::uint8_t>(raw[i] - predictions[type]));
    }
    return out;
  };
  // Sums the filtered bytes as signed magnitudes, leaving out the type byte at index 0. A stored
  // 254 counts as 2. Widening to int before taking the absolute value lets -128 count as 128.
  const auto cost = [](const Bytes& row) {
    int sum = 0;
    for (std::size_t i = 1; i < row.size(); ++i) {
      sum += std::abs(static_cast<int>(static_cast<std::int8_t>(row[i])));
    }
    return sum;
  };
  Bytes best;
  for (int type : {2, 4, 0, 1, 3}) {
    Bytes row = candidate(type);
    // The strict comparison keeps the earlier candidate on a tie, so the order of the type list is
    // the tie rule. best is empty only for the first candidate, as each row holds at least its
    // type byte.
    if (best.empty() || cost(row) < cost(best)) {
      best = std::move(row);
    }
  }
  return best;
}

// Runs the rows through one RowFilter, top to bottom, and returns each chosen row.
std::vector<Bytes> filterRows(const std::vector<Bytes>& rows, std::size_t bpp) {
  // The filter is sized from the first row, so there must be at least one row and all rows must
  // have the same length.
  platform::RowFilter filter(rows.front().size(), bpp);
  std::vector<Bytes> chosen;
  for (const Bytes& raw : rows) {
    std::ranges::copy(raw, filter.rawRow().begin());
    const std::span<const std::uint8_t> row = filter.filterRow();
    // The chosen row is copied out before the next raw row goes in, so the result does not depend
    // on how long the returned span stays valid.
    chosen.emplace_back(row.begin(), row.end());
  }
  return chosen;
}

struct FilterCase {
  const char* name;
  // This row goes through the filter first, only to become the row above raw. The expected type is
  // that of raw.
  Bytes above;
  Bytes raw;
  FilterType expected;
};

// Two pixels of three bytes, each row pair chosen so that the named costs tie or win.
const FilterCase filterCases[] = {
    {"Up ties Paeth, both cheapest", {3, 1, 2, 1, 1, 3}, {3, 1, 3, 0, 1, 3}, FilterType::up},
    {"Paeth ties None, both below Up", {3, 1, 2, 3, 0, 2}, {3, 3, 0, 0, 2, 0}, FilterType::paeth},
    {"None ties Sub, both below the rest",
     {2, 0, 0, 1, 3, 2},
     {0, 2, 2, 1, 2, 0},
     FilterType::none},
    {"Sub ties Average, both below the rest",
     {0, 0, 1, 1, 3, 0},
     {0, 2, 0, 1, 2, 0},
     FilterType::sub},
    {"Average alone cheapest", {1, 5, 0, 0, 0, 8}, {9, 0, 7, 4, 3, 9}, FilterType::average},
    {"Paeth alone cheapest", {0, 7, 3, 6, 6, 2}, {4, 9, 7, 8, 6, 9}, FilterType::paeth},
    {"Sub alone cheapest", {2, 3, 0, 0, 2, 3}, {0, 0, 2, 2, 3, 3}, FilterType::sub},
    {"None alone cheapest", {0, 2, 2, 3, 3, 1}, {3, 0, 2, 0, 0, 0}, FilterType::none},
    // Filtered bytes of 128 count 128 each: None and Up cost 768, Sub and Paeth 384.
    {"a filtered byte of 128 counts 128, not 0",
     {0, 0, 0, 0, 0, 0},
     {128, 128, 128, 128, 128, 128},
     FilterType::paeth},
};

TEST(RowFilter, ChoosesTheCheapestCandidateAndTheEarlierOnATie) {
  for (const FilterCase& c : filterCases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> chosen = filterRows({c.above, c.raw}, 3);
    // The type is checked against the table as well as the reference, so a wrong choice shared by
    // the filter and the reference would still show here.
    EXPECT_EQ(chosen[1][0], static_cast<std::uint8_t>(c.expected));
    EXPECT_EQ(chosen[1], referenceFilter(c.raw, c.above, 3));
  }
}

TEST(RowFilter, RowEqualToTheRowAboveTakesUpWithZeroBytes) {
  const Bytes row{200, 7, 129, 128, 0, 255, 13, 13, 13};
  const std::vector<Bytes> chosen = filterRows({row, row}, 3);
  // Up subtracts equal bytes, so its cost is 0. No candidate can be cheaper, and Up also wins any
  // tie. The extra byte is the leading type.
  Bytes expected(row.size() + 1, 0);
  expected[0] = static_cast<std::uint8_t>(FilterType::up);
  EXPECT_EQ(chosen[1], expected);
}

// Above the first row lies a row of zeros, so Up equals None and Paeth equals Sub there, and the
// tie rule keeps Up and Paeth.
TEST(RowFilter, FirstRowNeverTakesNoneOrSub) {
  const Bytes flat(9, 5);                                 // Sub and Paeth cost 15, None 45
  // As a signed byte 200 counts 56, so Up costs 3 x 90 + 3 x 56 = 438, while Sub and Paeth cost 3
  // x 90 + 3 x 110 = 600.
  const Bytes ramp{0, 0, 0, 90, 90, 90, 200, 200, 200};   // the same shape, steeper
  // Up and None cost 355 here, against 594 for Sub and Paeth and 586 for Average.
  const Bytes noisy{0, 250, 3, 128, 1, 127, 9, 80, 255};  // Up and None cheapest
  for (const Bytes& row : {flat, ramp, noisy}) {
    const std::uint8_t type = filterRows({row}, 3)[0][0];
    EXPECT_NE(type, static_cast<std::uint8_t>(FilterType::none));
    EXPECT_NE(type, static_cast<std::uint8_t>(FilterType::sub));
    EXPECT_EQ(filterRows({row}, 3)[0], referenceFilter(row, Bytes(row.size(), 0), 3));
  }
  EXPECT_EQ(filterRows({flat}, 3)[0][0], static_cast<std::uint8_t>(FilterType::paeth));
  EXPECT_EQ(filterRows({noisy}, 3)[0][0], static_cast<std::uint8_t>(FilterType::up));
}

// Many rows through one filter, so that the row above is always the previous raw row: small
// byte ranges make ties frequent, the full range brings in wrap-around and 128. The widths give
// rows of the first pixel alone, rows shorter than a vector register, and rows of many vectors
// and many 256-byte cost blocks with a remainder of each.
TEST(RowFilter, AgreesWithTheReferenceOnRandomImages) {
  // One generator with a fixed seed feeds all the cases in turn, so adding or reordering a case
  // changes the rows of those after it.
  std::mt19937 random(12345);
  for (std::size_t bpp : {3u, 4u}) {
    for (std::size_t width : {1u, 7u, 100u, 1001u}) {
      for (int range : {2, 5, 40, 256}) {
        SCOPED_TRACE("bytes per pixel " + std::to_string(bpp) + ", width " + std::to_string(width) +
                     ", byte range " + std::to_string(range));
        std::uniform_int_distribution<int> sample(0, range - 1);
        std::vector<Bytes> rows(width > 100 ? 12 : 60, Bytes(width * bpp));
        for (Bytes& row : rows) {
          std::ranges::generate(row, [&] { return static_cast<std::uint8_t>(sample(random)); });
        }
        const std::vector<Bytes> chosen = filterRows(rows, bpp);
        // The reference gets the same starting point as the filter, a row of zeros above the
        // first. After that it is handed the previous raw row, not the filtered one.
        Bytes above(rows[0].size(), 0);
        for (std::size_t r = 0; r < rows.size(); ++r) {
          SCOPED_TRACE("row " + std::to_string(r));
          ASSERT_EQ(chosen[r], referenceFilter(rows[r], above, bpp));
          above = rows[r];
        }
      }
    }
  }
}

// A full-width first row of 128s: None and Up cost 3072 x 128 = 393,216, which is 0 modulo 2^16,
// so a sum that wrapped in 16 bits would pick Up over Paeth's 3 x 128.
TEST(RowFilter, LongRowCostsDoNotWrap) {
  const Bytes row(3072, 128);
  const std::vector<Bytes> chosen = filterRows({row}, 3);
  // Average would fail in 16 bits too: its cost is 3 x 128 + 3069 x 64 = 196,800, which wraps to
  // 192 and so falls below Paeth's 384.
  EXPECT_EQ(chosen[0][0], static_cast<std::uint8_t>(FilterType::paeth));
  EXPECT_EQ(chosen[0], referenceFilter(row, Bytes(row.size(), 0), 3));
}

// ---------------------------------------------------------------------------------------------
// The image-data chunk buffer

struct ChunkCase {
  const char* name;
  // Sizes of the runs passed to add, in order. The chunks are the sizes the callback must then
  // receive, counting what finish writes.
  std::vector<std::size_t> runs;
  std::vector<std::size_t> chunks;
};

// Most cases follow this size, but two hold plain numbers that depend on it. Three runs of 20000
// leave 27232 only if it is 32768, and the run of 40000 must be longer than it.
constexpr std::size_t full = platform::idatChunkBytes;

// After a top-up, the size of the rest decides its path. With 100 bytes buffered, a run of full
// leaves 100, which are buffered. A run of 2 * full leaves full + 100, more than the buffer holds,
// so they go out as one chunk.
const ChunkCase chunkCases[] = {
    {"nothing at all writes no chunk", {}, {}},
    {"empty runs write no chunk", {0, 0}, {}},
    {"small runs gather into one last chunk", {10, 20, 30}, {60}},
    {"a run that exactly fills the buffer", {full}, {full}},
    {"a full buffer is written when the next run arrives", {full, 1}, {full, 1}},
    {"an empty run leaves a full buffer alone", {full, 0}, {full}},
    {"runs that fill the buffer exactly", {full - 100, 100}, {full}},
    {"a top-up, the rest buffered", {100, full}, {full, 100}},
    {"three runs over two chunks", {20000, 20000, 20000}, {full, 27232}},
    {"a longer run on an empty buffer is one chunk", {full + 1}, {full + 1}},
    {"a longer run after a full buffer", {full, 2 * full + 5}, {full, 2 * full + 5}},
    {"a top-up, then the longer rest as its own chunk", {100, 2 * full}, {full, full + 100}},
    {"a longer run, then small ones", {40000, 5, 6}, {40000, 11}},
};

TEST(IdatChunker, CutsRunsByTheBufferRules) {
  for (const ChunkCase& c : chunkCases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> written;
    // The chunker is given only a span of this buffer, so the buffer must outlive it.
    Bytes buffer(full);
    platform::IdatChunker chunker(std::span<std::uint8_t>(buffer),
                                  [&](std::span<const std::uint8_t> data) {
                                    // The bytes are copied during the call, since the span may
                                    // point into the buffer that later runs overwrite.
                                    written.emplace_back(data.begin(), data.end());
                                  });
    Bytes sent;
    for (std::size_t size : c.runs) {
      Bytes run(size);
      for (std::uint8_t& byte : run) {
        // The pattern follows the offset over all runs, not within one. Its period of 251 does not
        // divide the chunk size: offset 32768 holds 138, not 0, so a lost, repeated or swapped
        // chunk shows up in joined.
        byte = static_cast<std::uint8_t>(sent.size() % 251);
        sent.push_back(byte);
      }
      chunker.add(run);
    }
    // Bytes still in the buffer come out only here. For the runs 10, 20 and 30 this call produces
    // the single chunk of 60.
    chunker.finish();

    std::vector<std::size_t> sizes;
    Bytes joined;
    for (const Bytes& chunk : written) {
      sizes.push_back(chunk.size());
      joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_EQ(joined, sent);
  }
}

TEST(IdatChunker, FullBufferWaitsForMoreBytesOrTheEnd) {
  std::size_t chunks = 0;
  Bytes buffer(full);
  platform::IdatChunker chunker(std::span<std::uint8_t>(buffer),
                                [&](std::span<const std::uint8_t>) { ++chunks; });
  chunker.add(Bytes(full));
  EXPECT_EQ(chunks, 0u);
  chunker.finish();
  EXPECT_EQ(chunks, 1u);
  // A second finish must neither repeat the last chunk nor write an empty one.
  chunker.finish();
  EXPECT_EQ(chunks, 1u);
}

// ---------------------------------------------------------------------------------------------
// Encoding whole rasters

// Records every write; fails the failAt-th one (counted from 1) with the given error.
class RecordingStream : public platform::ByteStream {
 public:
  // The default of 0 means no failure, because the count compared with it is already at least 1.
  explicit RecordingStream(std::size_t failAt = 0, platform::WriteError failure = {})
      : failAt_(failAt), failure_(failure) {}

  platform::WriteResult write(std::span<const std::uint8_t> bytes) override {
    // The write is recorded before the failure is decided, so the failed write is in the list too
    // and the list's length equals failAt if the encoder stops there.
    writes.emplace_back(bytes.begin(), bytes.end());
    if (writes.size() == failAt_) {
      return {0, failure_};
    }
    return {bytes.size(), {}};
  }

  Bytes joined() const {
    Bytes all;
    for (const Bytes& w : writes) {
      all.insert(all.end(), w.begin(), w.end());
    }
    return all;
  }

  std::vector<Bytes> writes;

 private:
  std::size_t failAt_;
  platform::WriteError failure_;
};

using Pixel = std::array<std::uint8_t, 4>;

// Fills the raster row by row, four bytes to a pixel, with no gap between rows. There must be no
// more pixels than the bounds have room for, as the copy does not check.
platform::Raster rasterOf(platform::Rect bounds, const std::vector<Pixel>& pixels) {
  platform::Raster img = platform::makeRaster(bounds);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    std::ranges::copy(pixels[i], img.pix.get() + 4 * i);
  }
  return img;
}

// Five by three, with no symmetry, every pixel's R, G and B distinct, and a bounds rectangle
// away from the origin, so that swapped channels, rows or axes and a width taken from a corner
// all show.
platform::Raster smallFixture() {
  const std::vector<Pixel> pixels{
      {255, 0, 0, 255}, {0, 0, 255, 255},  {0, 0, 255, 255}, {10, 20, 30, 255}, {1, 2, 3, 255},
      {0, 0, 255, 255}, {40, 50, 60, 255}, {0, 0, 255, 255}, {0, 0, 255, 255},  {0, 0, 255, 255},
      {0, 0, 255, 255}, {255, 0, 0, 255},  {0, 0, 255, 255}, {77, 88, 99, 255}, {0, 0, 255, 255},
  };
  // The corners give 15 - 10 = 5 columns and 23 - 20 = 3 rows, which matches the 15 pixels above.
  return rasterOf({10, 20, 15, 23}, pixels);
}

// Noise compresses badly, so the image data spans several chunks.
platform::Raster noiseFixture(std::int32_t size) {
  platform::Raster img = platform::makeRaster({0, 0, size, size});
  std::mt19937 random(99);
  for (std::size_t i = 0; i < static_cast<std::size_t>(size * size * 4); ++i) {
    // Every fourth byte is alpha and stays 255, so the image is opaque and can be stored without
    // an alpha channel. The other bytes keep the low 8 bits of each random number.
    img.pix[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random());
  }
  return img;
}

std::uint32_t bigEndian32(const Bytes& bytes, std::size_t at = 0) {
  // Each byte is widened before its shift, as a byte of 128 or more moved up 24 places would not
  // fit a signed int. At least four bytes must follow from at.
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

std::string typeOf(const Bytes& lengthAndType) {
  return std::string(lengthAndType.begin() + 4, lengthAndType.end());
}

struct Decoded {
  png_uint_32 width;
  png_uint_32 height;
  png_uint_32 format;  // as stored: PNG_FORMAT_FLAG_* bits
  Bytes rgba;
};

Decoded decodeWithLibpng(const Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // These checks are EXPECT rather than ASSERT because a fatal assertion needs a function that
  // returns void.
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  // The stored format has to be saved before the next line replaces it with the one wanted for
  // output. PNG_IMAGE_SIZE depends on that new format, so the buffer is sized only afterwards.
  Decoded decoded{image.width, image.height, image.format, {}};
  image.format = PNG_FORMAT_RGBA;
  decoded.rgba.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr))
      << image.message;
  return decoded;
}

Bytes pixelBytes(const platform::Raster& img) {
  return Bytes(img.pix.get(),
               img.pix.get() + platform::rasterWidth(img) * platform::rasterHeight(img) * 4);
}

TEST(EncodePng, WritesSignatureThenChunksAsThreeWritesEach) {
  for (const std::int32_t noiseSize : {0, 256}) {
    SCOPED_TRACE(noiseSize == 0 ? "small fixture" : "noise");
    const platform::Raster img = noiseSize == 0 ? smallFixture() : noiseFixture(noiseSize);
    RecordingStream out;
    ASSERT_EQ(platform::encodePng(out, img), platform::WriteError{});

    const std::vector<Bytes>& w = out.writes;
    // The least possible is the signature plus three chunks of three writes each, 10 in all. The
    // indexing below relies on this and on the remainder of 1.
    ASSERT_GE(w.size(), 1u + 3 * 3);
    ASSERT_EQ(w.size() % 3, 1u);
    EXPECT_EQ(w[0], (Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
    for (std::size_t chunk = 1; chunk < w.size(); chunk += 3) {
      ASSERT_EQ(w[chunk].size(), 8u);
      // The length field counts the data alone, without the type or the checksum.
      EXPECT_EQ(bigEndian32(w[chunk]), w[chunk + 1].size());
      EXPECT_EQ(w[chunk + 2].size(), 4u);
      const std::string type = typeOf(w[chunk]);
      const bool last = chunk + 3 == w.size();
      EXPECT_EQ(type, chunk == 1 ? "IHDR" : last ? "IEND" : "IDAT");
      // Leaves out the final image-data chunk, which may be shorter. With 13 writes the chunk at 4
      // is checked, since 7 < 10, and the one at 7 is not, since 10 < 10 fails.
      if (type == "IDAT" && chunk + 3 < w.size() - 3) {
        EXPECT_EQ(w[chunk + 1].size(), platform::idatChunkBytes) << "chunk before the last";
      }
      if (type == "IDAT") {
        EXPECT_FALSE(w[chunk + 1].empty());
      }
    }
    // Takes off the signature, then the first and last chunks: 10 writes give 9 / 3 - 2 = 1.
    const std::size_t imageDataChunks = (w.size() - 1) / 3 - 2;
    if (noiseSize == 0) {
      EXPECT_EQ(imageDataChunks, 1u);
    } else {
      EXPECT_GT(imageDataChunks, 1u);
    }
    // The closing chunk has no data but still makes its empty data write, which keeps three writes
    // to a chunk. The checksum covers type and data, so its four bytes are the same in any PNG.
    EXPECT_EQ(w[w.size() - 2], Bytes{});
    EXPECT_EQ(w[w.size() - 1], (Bytes{0xAE, 0x42, 0x60, 0x82}));
  }
}

TEST(EncodePng, HeaderGivesSizeFromTheBoundsAndTruecolour) {
  const platform::Raster square = platform::makeRaster({0, 0, 1024, 1024});
  std::ranges::fill(std::span(square.pix.get(), 1024 * 1024 * 4), 255);
  RecordingStream out;
  ASSERT_EQ(platform::encodePng(out, square), platform::WriteError{});
  // Writes 1 to 3 are joined into the whole header chunk: 8 bytes of length and type, 13 of data
  // and 4 of checksum, 25 in all.
  Bytes header = out.writes[1];
  header.insert(header.end(), out.writes[2].begin(), out.writes[2].end());
  header.insert(header.end(), out.writes[3].begin(), out.writes[3].end());
  EXPECT_EQ(header,
            (Bytes{0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x04, 0x00, 0x00,
                   0x00, 0x04, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0xF0, 0x7F, 0xBC, 0xD4}));

  RecordingStream small;
  ASSERT_EQ(platform::encodePng(small, smallFixture()), platform::WriteError{});
  // Width 5 and height 3 come first as big-endian words, then bit depth 8 and colour type 2,
  // truecolour without alpha.
  EXPECT_EQ(small.writes[2], (Bytes{0, 0, 0, 5, 0, 0, 0, 3, 8, 2, 0, 0, 0}));
}

TEST(EncodePng, FirstFailedWriteEndsTheStreamAndIsReturned) {
  for (const std::int32_t noiseSize : {0, 256}) {
    const platform::Raster img = noiseSize == 0 ? smallFixture() : noiseFixture(noiseSize);
    RecordingStream complete;
    ASSERT_EQ(platform::encodePng(complete, img), platform::WriteError{});
    const Bytes whole = complete.joined();

    // Encodes again for each write of the complete run, so every position gets to be the one that
    // fails.
    for (std::size_t failAt = 1; failAt <= complete.writes.size(); ++failAt) {
      SCOPED_TRACE((noiseSize == 0 ? "small fixture, write " : "noise, write ") +
                   std::to_string(failAt));
      using Kind = platform::WriteError::Kind;
      // Even positions carry their own number as the error code, so an error that was replaced or
      // altered on its way back would not compare equal.
      const platform::WriteError failure =
          failAt % 2 == 0 ? platform::WriteError{Kind::system, static_cast<int>(failAt)}
                          : platform::WriteError{Kind::shortWrite, 0};
      RecordingStream out(failAt, failure);
      EXPECT_EQ(platform::encodePng(out, img), failure);
      // Must be fatal: the loop below indexes up to failAt. That loop also covers the failed
      // write, which must have been offered the same bytes as in the complete run.
      ASSERT_EQ(out.writes.size(), failAt) << "writes after the failed one";
      for (std::size_t i = 0; i < failAt; ++i) {
        EXPECT_EQ(out.writes[i], complete.writes[i]);
      }
    }
  }
}

TEST(EncodePng, LibpngDecodesTheSamePixels) {
  struct Case {
    const char* name;
    platform::Raster img;
    png_uint_32 format;
  };
  platform::Raster translucent = smallFixture();
  // Pixel 7 is the third in the second row, and offset 3 within it is its alpha. This single value
  // is what should turn the stored format from RGB to RGBA.
  translucent.pix[4 * 7 + 3] = 128;
  Case cases[] = {
      {"small fixture", smallFixture(), PNG_FORMAT_RGB},
      {"noise", noiseFixture(256), PNG_FORMAT_RGB},
      {"one translucent pixel keeps the alpha channel", std::move(translucent), PNG_FORMAT_RGBA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStream out;
    ASSERT_EQ(platform::encodePng(out, c.img), platform::WriteError{});
    const Decoded decoded = decodeWithLibpng(out.joined());
    EXPECT_EQ(decoded.width, static_cast<png_uint_32>(platform::rasterWidth(c.img)));
    EXPECT_EQ(decoded.height, static_cast<png_uint_32>(platform::rasterHeight(c.img)));
    EXPECT_EQ(decoded.format, c.format);
    // Decoding asks for RGBA whatever was stored, and libpng fills in an alpha of 255 where the
    // file has none, so opaque images compare byte for byte as well.
    EXPECT_EQ(decoded.rgba, pixelBytes(c.img));
  }
}

}  // namespace
