// The built program, run as a whole process with standard output to a file: its exit status,
// its standard error, and the PNG stream it writes, checked chunk by chunk and decoded.
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Starts the built program once through posix_spawn, waits for it to end and keeps its exit status
// and both outputs in memory, where the tests share them read-only through the fixture. The stream
// is examined in layers: fixed bytes at both ends, then chunks with their CRCs, then the joined
// image data inflated to filtered rows. Libpng decodes the same bytes independently, and the
// pixels are compared with expected colours at known positions. Helpers report malformed data as
// test failures and return what they have, so the tests assert sizes before they index.
extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t imageSize = 1024;
// One filter-type byte precedes the three colour bytes of each pixel: 1 + 3 * 1024 = 3073 bytes a
// row.
constexpr std::size_t filteredRowBytes = 1 + 3 * imageSize;
constexpr std::size_t chunkDataBytes = 32768;

// exitStatus stays -1 when the program cannot be started or is ended by a signal, so neither can
// pass for a clean exit.
struct ProcessResult {
  int exitStatus = -1;
  Bytes out;
  Bytes err;
};

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program with no arguments, standard output and standard error each to a file.
ProcessResult runProgram() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  // The process id keeps the files of test processes running at the same time apart.
  const std::string stem = "png_output_test." + std::to_string(getpid());
  const std::filesystem::path outPath = dir / (stem + ".out");
  const std::filesystem::path errPath = dir / (stem + ".err");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = NEWTON_PROGRAM;
  // argv takes pointers to mutable characters, hence the std::string copy of the path; the null
  // pointer ends the list.
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);

  ProcessResult run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": error " << spawned;
    return run;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.exitStatus = WEXITSTATUS(status);
  }
  // Read only after waitpid, when the program has finished writing.
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return run;
}

// The caller must make sure that four bytes exist from `at` on. For example, 00 00 04 00 gives 4 *
// 256 = 1024.
std::uint32_t bigEndian32(const Bytes& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

struct Chunk {
  std::string type;
  Bytes data;
  std::uint32_t crc;
};

// The chunks after the signature; stops with a failure where a chunk runs past the end.
std::vector<Chunk> chunksOf(const Bytes& png) {
  std::vector<Chunk> chunks;
  std::size_t at = 8;
  while (at < png.size()) {
    // Even an empty chunk takes 12 bytes: four each for length, type and CRC.
    if (png.size() - at < 12) {
      ADD_FAILURE() << "a cut chunk at byte " << at;
      break;
    }
    const std::size_t length = bigEndian32(png, at);
    // At least 12 bytes remain here, so the subtraction cannot wrap below zero.
    if (png.size() - at - 12 < length) {
      ADD_FAILURE() << "chunk at byte " << at << " claims " << length << " bytes";
      break;
    }
    Chunk chunk{std::string(png.begin() + at + 4, png.begin() + at + 8),
                Bytes(png.begin() + at + 8, png.begin() + at + 8 + length),
                bigEndian32(png, at + 8 + length)};
    chunks.push_back(std::move(chunk));
    // A header chunk at byte 8 with 13 data bytes puts the next chunk at 8 + 12 + 13 = 33.
    at += 12 + length;
  }
  return chunks;
}

std::uint32_t crcOf(const Chunk& chunk) {
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.type.data()), 4);
  // crc32 returns its initial value when given a null buffer, which an empty vector may supply;
  // that would discard the CRC of the type. The end chunk has no data and takes this path.
  if (!chunk.data.empty()) {
    crc = crc32(crc, chunk.data.data(), static_cast<uInt>(chunk.data.size()));
  }
  return static_cast<std::uint32_t>(crc);
}

// The chunks cut one zlib stream at arbitrary places, so they must be joined in order before
// inflating.
Bytes joinedImageData(const std::vector<Chunk>& chunks) {
  Bytes joined;
  for (const Chunk& chunk : chunks) {
    if (chunk.type == "IDAT") {
      joined.insert(joined.end(), chunk.data.begin(), chunk.data.end());
    }
  }
  return joined;
}

// Inflates the whole zlib stream; one spare byte of room shows data beyond the expected end.
std::optional<Bytes> inflateAll(const Bytes& zlibStream, std::size_t expectedSize) {
  Bytes out(expectedSize + 1);
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    return std::nullopt;
  }
  stream.next_in = const_cast<Bytef*>(zlibStream.data());
  stream.avail_in = static_cast<uInt>(zlibStream.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH expects the whole stream in a single call. Data one byte too long still ends normally
  // and returns expectedSize + 1 bytes, for the caller's size check to catch; anything longer runs
  // out of room and does not reach Z_STREAM_END.
  const int status = inflate(&stream, Z_FINISH);
  const std::size_t produced = stream.total_out;
  // Input left over means there are bytes after the end of the zlib stream.
  const bool consumedAll = stream.avail_in == 0;
  inflateEnd(&stream);
  if (status != Z_STREAM_END || !consumedAll) {
    ADD_FAILURE() << "inflate ended with " << status << " after " << produced << " bytes";
    return std::nullopt;
  }
  out.resize(produced);
  return out;
}

using Rgb = std::array<std::uint8_t, 3>;

constexpr Rgb root1{191, 193, 190};
constexpr Rgb rootMinus1{191, 231, 0};
constexpr Rgb rootI{34, 255, 93};
constexpr Rgb rootMinusI{255, 132, 93};
constexpr Rgb black{0, 0, 0};

class ProgramOutput : public ::testing::Test {
 protected:
  // One run of the program serves every test of this process.
  static void SetUpTestSuite() { run_ = runProgram(); }
  static const ProcessResult& run() { return *run_; }

 private:
  static inline std::optional<ProcessResult> run_;
};

TEST_F(ProgramOutput, ExitsWithZeroAndWritesNothingToStandardError) {
  EXPECT_EQ(run().exitStatus, 0);
  EXPECT_EQ(std::string(run().err.begin(), run().err.end()), "");
}

TEST_F(ProgramOutput, BeginsWithSignatureAndHeaderAndEndsWithEndChunk) {
  const Bytes& png = run().out;
  // 33 is the 8-byte signature plus a header chunk of 12 + 13 bytes; 12 is the empty end chunk.
  // The assertion keeps the iterators below in range.
  ASSERT_GE(png.size(), 33u + 12u);
  EXPECT_EQ(Bytes(png.begin(), png.begin() + 33),
            (Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00,
                   0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
                   0x04, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0xF0, 0x7F, 0xBC, 0xD4}));
  EXPECT_EQ(Bytes(png.end() - 12, png.end()),
            (Bytes{0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}));
}

TEST_F(ProgramOutput, HoldsOnlyFullImageDataChunksBetweenButTheLast) {
  const std::vector<Chunk> chunks = chunksOf(run().out);
  // Three chunks at least also keep `chunks.size() - 2` below a valid index.
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front().type, "IHDR");
  EXPECT_EQ(chunks.back().type, "IEND");
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i) + " " + chunks[i].type);
    EXPECT_EQ(chunks[i].crc, crcOf(chunks[i]));
    if (i == 0 || i + 1 == chunks.size()) {
      continue;
    }
    EXPECT_EQ(chunks[i].type, "IDAT");
    // With five chunks, 1 and 2 must be full, while 3 is the last of the image data and may be
    // shorter.
    if (i + 2 < chunks.size()) {
      EXPECT_EQ(chunks[i].data.size(), chunkDataBytes);
    } else {
      EXPECT_GE(chunks[i].data.size(), 1u);
      EXPECT_LE(chunks[i].data.size(), chunkDataBytes);
    }
  }
  std::cout << "PNG size: " << run().out.size() << " bytes; IDAT chunks: " << chunks.size() - 2
            << "; last IDAT: " << chunks[chunks.size() - 2].data.size() << " data bytes\n";
}

TEST_F(ProgramOutput, ImageDataInflatesToFilteredRowsWithItsChecksum) {
  const Bytes joined = joinedImageData(chunksOf(run().out));
  // Two bytes of zlib header and four of checksum are the least that the indexing below needs.
  ASSERT_GE(joined.size(), 6u);
  EXPECT_EQ(joined[0], 0x78);
  EXPECT_EQ(joined[1], 0x9C);

  const std::optional<Bytes> rows = inflateAll(joined, imageSize * filteredRowBytes);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), imageSize * filteredRowBytes);
  std::array<std::size_t, 5> rowsPerType{};
  for (std::size_t row = 0; row < imageSize; ++row) {
    const std::uint8_t type = (*rows)[row * filteredRowBytes];
    // Must stop the test, since the type indexes an array of five.
    ASSERT_LE(type, 4) << "row " << row;
    ++rowsPerType[type];
  }
  const uLong adler =
      adler32(adler32(0, nullptr, 0), rows->data(), static_cast<uInt>(rows->size()));
  // The zlib stream ends with the Adler-32 of the uncompressed data, most significant byte first.
  EXPECT_EQ(bigEndian32(joined, joined.size() - 4), adler);

  std::cout << "rows per filter type: None " << rowsPerType[0] << ", Sub " << rowsPerType[1]
            << ", Up " << rowsPerType[2] << ", Average " << rowsPerType[3] << ", Paeth "
            << rowsPerType[4] << "\n";
}

// The picture in the README is the program's own image; a change that alters a byte must commit
// the new picture too.
TEST_F(ProgramOutput, IsThePictureShownInTheReadmeByteForByte) {
  const Bytes picture = readFile(NEWTON_README_PICTURE);
  // readFile gives an empty result for a file it cannot open, so a missing picture is reported by
  // its path.
  ASSERT_FALSE(picture.empty()) << NEWTON_README_PICTURE;
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes rather than the bytes.
  EXPECT_TRUE(run().out == picture)
      << run().out.size() << " bytes written, the picture has " << picture.size();
}

TEST_F(ProgramOutput, LibpngDecodesTheFractal) {
  const Bytes& png = run().out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  EXPECT_EQ(image.width, imageSize);
  EXPECT_EQ(image.height, imageSize);
  EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGB));  // 8-bit, no alpha
  // The size comes from the width, height and format that the begin call filled in.
  Bytes pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without gaps, as the index computation below assumes.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
  ASSERT_EQ(pixels.size(), imageSize * imageSize * 3);

  const auto at = [&](std::size_t px, std::size_t py) {
    const std::size_t i = (py * imageSize + px) * 3;
    return Rgb{pixels[i], pixels[i + 1], pixels[i + 2]};
  };
  const auto inPalette = [](const Rgb& c) {
    return c == root1 || c == rootMinus1 || c == rootI || c == rootMinusI || c == black;
  };
  // Counted first and checked once, so a wrong palette gives one failure instead of up to a
  // million.
  std::size_t strangers = 0;
  for (std::size_t py = 0; py < imageSize; ++py) {
    for (std::size_t px = 0; px < imageSize; ++px) {
      strangers += inPalette(at(px, py)) ? 0 : 1;
    }
  }
  EXPECT_EQ(strangers, 0u) << "pixels of none of the five colours";

  // Zero lies at column 512 and -1 at column 256, so one unit is 256 pixels and 1 falls on column
  // 768.
  EXPECT_EQ(at(768, 512), root1);
  EXPECT_EQ(at(256, 512), rootMinus1);
  EXPECT_EQ(at(512, 768), rootI);
  EXPECT_EQ(at(512, 256), rootMinusI);
  EXPECT_EQ(at(512, 512), black);
  for (std::size_t k = 0; k < imageSize; ++k) {
    EXPECT_EQ(at(k, k), black) << "on the diagonal at " << k;
    // For k = 0 the mirrored row would be 1024, outside the image; k = 1 gives row 1023.
    if (k > 0) {
      EXPECT_EQ(at(k, imageSize - k), black) << "on the antidiagonal at column " << k;
    }
  }
  // The middle row is the real axis: root 1's colour everywhere but at -1 itself and a short
  // black stretch around 0.
  for (std::size_t px = 0; px < imageSize; ++px) {
    // The black stretch covers 13 columns, six on either side of column 512.
    const Rgb expected = px == 256 ? rootMinus1 : (506 <= px && px <= 518) ? black : root1;
    EXPECT_EQ(at(px, 512), expected) << "middle row, column " << px;
  }
}

}  // namespace
