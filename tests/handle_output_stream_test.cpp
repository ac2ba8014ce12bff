// The byte stream over a Windows handle: one WriteFile per write for files and pipes when the
// system takes the run at once, failures as the system gives them, no stream without a handle,
// UTF-16 text for a console.
#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "system/handle_output_stream.hpp"

using platform::HandleOutputStream;
using platform::WriteError;
using platform::WriteResult;
using Bytes = std::vector<std::uint8_t>;

namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) {
      CloseHandle(handle_);
    }
    handle_ = INVALID_HANDLE_VALUE;
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

struct Pipe {
  Handle in;
  Handle out;
};

// A named pipe whose reader gets each WriteFile as one message, an empty one included.
Pipe makeMessagePipe(DWORD writerMode = PIPE_WAIT, DWORD bufferSize = 65536) {
  static int count = 0;
  const std::string name = "\\\\.\\pipe\\newton-test-" + std::to_string(GetCurrentProcessId()) +
                           "-" + std::to_string(++count);
  Pipe pipe;
  pipe.in = Handle(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                    bufferSize, bufferSize, 0, nullptr));
  pipe.out =
      Handle(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  SetNamedPipeHandleState(pipe.out.get(), &writerMode, nullptr, nullptr);
  return pipe;
}

void expectResult(WriteResult result, std::size_t taken, WriteError error) {
  EXPECT_EQ(result.taken, taken);
  EXPECT_EQ(result.error, error) << platform::describeWriteError(result.error);
}

const Bytes signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

TEST(HandleOutputStream, MakesOneWriteFilePerWriteAndChangesNoByte) {
  const Pipe pipe = makeMessagePipe();
  ASSERT_NE(pipe.in.get(), INVALID_HANDLE_VALUE);
  ASSERT_NE(pipe.out.get(), INVALID_HANDLE_VALUE);
  HandleOutputStream stream(pipe.out.get());
  EXPECT_EQ(stream.kind(), HandleOutputStream::Kind::byteStream);

  Bytes lineEnds(3000);
  for (std::size_t i = 0; i < lineEnds.size(); ++i) {
    lineEnds[i] = i % 3 == 0 ? 0x0D : i % 3 == 1 ? 0x0A : 0x1A;
  }
  const std::vector<Bytes> runs = {signature, {}, {0x00, 0x00, 0x00, 0x0D}, lineEnds};
  for (const Bytes& run : runs) {
    expectResult(stream.write(run), run.size(), {});
  }
  for (const Bytes& run : runs) {
    Bytes message(4096);
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(pipe.in.get(), message.data(), message.size(), &n, nullptr))
        << "missing a message of " << run.size() << " bytes";
    message.resize(n);
    EXPECT_EQ(message, run);
  }
  DWORD left = 0;
  ASSERT_TRUE(PeekNamedPipe(pipe.in.get(), nullptr, 0, nullptr, &left, nullptr));
  EXPECT_EQ(left, 0u) << "more bytes reached the pipe than were written";
}

TEST(HandleOutputStream, ReportsARunTheSystemStopsTakingAsShortAndARefusedOneAsTheSystemsError) {
  // A writer that does not wait takes only what fits in the pipe's buffer; the call for the rest
  // then succeeds without taking anything.
  const Pipe full = makeMessagePipe(PIPE_NOWAIT, 4096);
  HandleOutputStream stream(full.out.get());
  const Bytes run(100000, 0x5A);
  const WriteResult shortResult = stream.write(run);
  EXPECT_LT(shortResult.taken, run.size());
  EXPECT_EQ(shortResult.error, WriteError{WriteError::Kind::shortWrite});

  // A reader gone, and a handle opened for reading only.
  Pipe closed = makeMessagePipe();
  closed.in.reset();
  HandleOutputStream toClosed(closed.out.get());
  expectResult(toClosed.write(signature), 0, {WriteError::Kind::system, ERROR_NO_DATA});

  char path[MAX_PATH];
  char directory[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, directory), 0u);
  ASSERT_NE(GetTempFileNameA(directory, "nwt", 0, path), 0u);
  {
    const Handle readOnly(CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(readOnly.get(), INVALID_HANDLE_VALUE);
    HandleOutputStream toReadOnly(readOnly.get());
    EXPECT_EQ(toReadOnly.kind(), HandleOutputStream::Kind::byteStream);
    expectResult(toReadOnly.write(signature), 0, {WriteError::Kind::system, ERROR_ACCESS_DENIED});
  }
  DeleteFileA(path);
}

TEST(HandleOutputStream, WithoutAHandleIsNoStream) {
  for (HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    HandleOutputStream stream(handle);
    EXPECT_EQ(stream.kind(), HandleOutputStream::Kind::none);
    for (const Bytes& run : {signature, Bytes{}}) {
      expectResult(stream.write(run), 0, {WriteError::Kind::invalidArgument});
    }
  }
}

TEST(HandleOutputStream, DescribesEachFailure) {
  // The system's own text, without the line break that it ends with.
  for (int code : {ERROR_DISK_FULL, ERROR_NO_DATA, ERROR_ACCESS_DENIED}) {
    const std::string text = platform::describeWriteError({WriteError::Kind::system, code});
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  }
  EXPECT_EQ(platform::describeWriteError({WriteError::Kind::shortWrite}), "short write");
  EXPECT_EQ(platform::describeWriteError({WriteError::Kind::invalidArgument}), "invalid argument");
}

// Only a process with a console can make a screen buffer; under wine that takes a terminal.
class ConsoleScreen : public testing::Test {
 protected:
  void SetUp() override {
    screen_ = Handle(CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                               CONSOLE_TEXTMODE_BUFFER, nullptr));
    if (screen_.get() == INVALID_HANDLE_VALUE) {
      GTEST_SKIP() << "no console";
    }
    ASSERT_TRUE(SetConsoleScreenBufferSize(screen_.get(), {100, 200}));
  }

  // The characters in the buffer from its top-left corner on, row after row.
  std::wstring shown(std::size_t count) const {
    std::wstring text(count, L'\0');
    DWORD n = 0;
    ReadConsoleOutputCharacterW(screen_.get(), text.data(), count, {0, 0}, &n);
    text.resize(n);
    return text;
  }

  Handle screen_;
};

TEST_F(ConsoleScreen, ShowsTheBytesAsDecodedText) {
  HandleOutputStream stream(screen_.get());
  ASSERT_EQ(stream.kind(), HandleOutputStream::Kind::console);

  // 89 begins no sequence; the sign E2 82 AC and the four bytes of U+1F600 are cut across
  // writes and held back between them; C3 is cut short by 41.
  const std::vector<Bytes> runs = {{0x89, 0x50, 0x4E, 0x47},
                                   {0x5B, 0xE2, 0x82},
                                   {0xAC, 0x5D, 0xF0, 0x9F},
                                   {},
                                   {0x98, 0x80, 0xC3, 0x41, 0xFF}};
  for (const Bytes& run : runs) {
    expectResult(stream.write(run), run.size(), {});
  }
  const std::wstring text =
      L"\xFFFDPNG[\x20AC]\xD83D\xDE00\xFFFD"
      L"A\xFFFD";
  EXPECT_EQ(shown(text.size() + 1), text + L' ');
}

TEST_F(ConsoleScreen, ShowsARunLongerThanTheStreamsBufferWhole) {
  HandleOutputStream stream(screen_.get());
  Bytes run;
  std::wstring text;
  for (int i = 0; i < 1500; ++i) {
    run.insert(run.end(), {0x89, 0xF0, 0x9F, 0x98, 0x80});
    text += L"\xFFFD\xD83D\xDE00";
  }
  expectResult(stream.write(run), run.size(), {});
  EXPECT_EQ(shown(text.size()), text);
}

}  // namespace
