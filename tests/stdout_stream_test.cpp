// The byte stream over a descriptor: one write(2) per write for pipes and sockets, failures as
// the system gives them, no stream for a closed descriptor, decoded text for a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.hpp"
#include "fd_output_stream.hpp"

using platform::FdOutputStream;
using platform::WriteError;
using platform::WriteResult;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Reads until `count` bytes have come or nothing more comes for a long while.
Bytes readBytes(int fd, std::size_t count) {
  Bytes bytes(count);
  std::size_t got = 0;
  pollfd waiting{fd, POLLIN, 0};
  while (got < count && poll(&waiting, 1, 10'000) == 1) {
    const ssize_t n = read(fd, bytes.data() + got, count - got);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// The test program keeps the default action of SIGPIPE; the program's start-up ignores it.
class IgnoringSigpipe {
 public:
  IgnoringSigpipe() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved_);
  }
  ~IgnoringSigpipe() { sigaction(SIGPIPE, &saved_, nullptr); }

 private:
  struct sigaction saved_ = {};
};

void expectResult(WriteResult result, std::size_t taken, WriteError error) {
  EXPECT_EQ(result.taken, taken);
  EXPECT_EQ(result.error, error) << platform::describeWriteError(result.error);
}

const Bytes signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

TEST(FdOutputStream, MakesOneSystemWritePerWriteAndChangesNoByte) {
  // Each write(2) on a datagram socket arrives as one datagram, an empty one included.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  const Descriptor reader(fds[0]);
  const Descriptor writer(fds[1]);
  FdOutputStream stream(writer.get());
  EXPECT_EQ(stream.kind(), FdOutputStream::Kind::byteStream);

  Bytes lineEnds(3000);
  for (std::size_t i = 0; i < lineEnds.size(); ++i) {
    lineEnds[i] = i % 3 == 0 ? 0x0D : i % 3 == 1 ? 0x0A : 0x1A;
  }
  const std::vector<Bytes> runs = {signature, {}, {0x00, 0x00, 0x00, 0x0D}, lineEnds};
  for (const Bytes& run : runs) {
    expectResult(stream.write(run), run.size(), {});
  }
  for (const Bytes& run : runs) {
    Bytes datagram(4096);
    const ssize_t n = recv(reader.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
    ASSERT_GE(n, 0) << "missing a datagram of " << run.size() << " bytes";
    datagram.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(datagram, run);
  }
  char extra;
  EXPECT_EQ(recv(reader.get(), &extra, 1, MSG_DONTWAIT), -1) << "more system writes than writes";
}

TEST(FdOutputStream, ReportsAPartWrittenRunAsShortAndARefusedOneAsTheSystemsError) {
  Pair pipe = makePipe(O_NONBLOCK);
  const int capacity = fcntl(pipe.out.get(), F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  FdOutputStream stream(pipe.out.get());

  Bytes run(static_cast<std::size_t>(capacity) + 1000);
  for (std::size_t i = 0; i < run.size(); ++i) {
    run[i] = static_cast<std::uint8_t>(i * 7);
  }
  expectResult(stream.write(run), static_cast<std::size_t>(capacity),
               {WriteError::Kind::shortWrite});
  // The pipe is full now; the stream does not wait and does not offer the rest again.
  expectResult(stream.write(run), 0, {WriteError::Kind::system, EAGAIN});
  EXPECT_EQ(readBytes(pipe.in.get(), static_cast<std::size_t>(capacity)),
            Bytes(run.begin(), run.begin() + capacity));
  char byte;
  EXPECT_EQ(read(pipe.in.get(), &byte, 1), -1) << "more bytes reached the pipe than reported";
}

TEST(FdOutputStream, ReportsAClosedPipeAsBrokenPipe) {
  const IgnoringSigpipe ignoring;
  Pair pipe = makePipe();
  pipe.in.reset();
  FdOutputStream stream(pipe.out.get());
  const WriteResult result = stream.write(signature);
  expectResult(result, 0, {WriteError::Kind::system, EPIPE});
  EXPECT_EQ(platform::describeWriteError(result.error), "Broken pipe");
}

TEST(FdOutputStream, OverAClosedDescriptorIsNoStreamEvenWhenTheNumberIsReused) {
  Pair pipe = makePipe(O_NONBLOCK);
  const int number = dup(pipe.out.get());
  ASSERT_GE(number, 0);
  close(number);
  FdOutputStream stream(number);
  EXPECT_EQ(stream.kind(), FdOutputStream::Kind::none);

  // The lowest free number is the one just closed.
  const Descriptor reused(dup(pipe.out.get()));
  ASSERT_EQ(reused.get(), number);
  for (const Bytes& run : {signature, Bytes{}}) {
    const WriteResult result = stream.write(run);
    expectResult(result, 0, {WriteError::Kind::invalidArgument});
    EXPECT_EQ(platform::describeWriteError(result.error), "invalid argument");
  }
  char byte;
  EXPECT_EQ(read(pipe.in.get(), &byte, 1), -1) << "the reused descriptor got bytes";
}

TEST(FdOutputStream, DescribesEachFailure) {
  EXPECT_EQ(platform::describeWriteError({WriteError::Kind::system, ENOSPC}),
            "No space left on device");
  EXPECT_EQ(platform::describeWriteError({WriteError::Kind::system, EPIPE}), "Broken pipe");
  EXPECT_EQ(platform::describeWriteError({WriteError::Kind::shortWrite}), "short write");
  EXPECT_EQ(platform::describeWriteError({WriteError::Kind::invalidArgument}), "invalid argument");
}

TEST(FdOutputStream, ShowsATerminalTheBytesAsDecodedText) {
  Pair terminal = makeRawTerminal();
  FdOutputStream stream(terminal.out.get());
  ASSERT_EQ(stream.kind(), FdOutputStream::Kind::terminal);

  // 89 begins no sequence; the sign E2 82 AC is cut across two writes and held back between.
  expectResult(stream.write(signature), 8, {});
  expectResult(stream.write(Bytes{0x41, 0xE2, 0x82}), 3, {});
  expectResult(stream.write(Bytes{0xAC, 0xE2, 0x82, 0x41}), 4, {});
  const Bytes shown = {0xEF, 0xBF, 0xBD, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x41,
                       0xE2, 0x82, 0xAC, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0x41};
  EXPECT_EQ(readBytes(terminal.in.get(), shown.size()), shown);

  // A run whose text is several times longer than it is, and than the stream's own buffer.
  Bytes run;
  Bytes text;
  for (int i = 0; i < 1500; ++i) {
    run.insert(run.end(), {0x89, 0xE2, 0x82, 0xAC});
    text.insert(text.end(), {0xEF, 0xBF, 0xBD, 0xE2, 0x82, 0xAC});
  }
  expectResult(stream.write(run), run.size(), {});
  EXPECT_EQ(readBytes(terminal.in.get(), text.size()), text);
}

TEST(FdOutputStream, ReportsATerminalThatIsGoneAsTheSystemsError) {
  Pair terminal = makeRawTerminal();
  FdOutputStream stream(terminal.out.get());
  terminal.in.reset();
  expectResult(stream.write(signature), 0, {WriteError::Kind::system, EIO});
}

}  // namespace
