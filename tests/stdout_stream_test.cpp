// The byte stream over a descriptor: one write(2) per write for pipes and sockets when the system
// takes the run at once, the whole run however slowly it goes, failures as the system gives them,
// no stream for a closed descriptor, decoded text for a terminal.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.hpp"
#include "system/fd_output_stream.hpp"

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

// The test program keeps the default actions of SIGPIPE and SIGXFSZ; the program's start-up
// ignores them.
class IgnoringSignal {
 public:
  explicit IgnoringSignal(int signal) : signal_(signal) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(signal_, &ignore, &saved_);
  }
  ~IgnoringSignal() { sigaction(signal_, &saved_, nullptr); }

 private:
  int signal_;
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

// The state letter of a thread of this process: S while it sleeps in a write or a poll.
char threadState(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// Counts the signals that it catches; installed without SA_RESTART, so that a write it interrupts
// returns early, with the bytes moved so far or with EINTR.
class CountingSignals {
 public:
  explicit CountingSignals(int signal) : signal_(signal) {
    struct sigaction counting = {};
    counting.sa_handler = [](int) { caught_.fetch_add(1); };
    sigemptyset(&counting.sa_mask);
    sigaction(signal_, &counting, &saved_);
  }
  ~CountingSignals() { sigaction(signal_, &saved_, nullptr); }
  int caught() const { return caught_.load(); }

 private:
  static inline std::atomic<int> caught_ = 0;
  int signal_;
  struct sigaction saved_ = {};
};

// How the reader makes the writer wait.
enum class Hindrance {
  nonBlocking,  // the descriptor is non-blocking, so the stream has to wait for room itself
  signals,      // each wait of a blocking write is cut short by signals, twice
};

// Reads `count` bytes a little at a time, each time only once the writer waits for it; when the
// writer is done, whatever it left in the descriptor.
Bytes readSlowly(int fd, std::size_t count, pid_t writerThread, pthread_t writer,
                 Hindrance hindrance, const std::atomic<bool>& done) {
  Bytes bytes;
  const auto waitForTheWriter = [&] {
    while (!done && threadState(writerThread) != 'S') {
      usleep(200);
    }
  };
  while (bytes.size() < count) {
    waitForTheWriter();
    if (done) {
      pollfd readable{fd, POLLIN, 0};
      if (poll(&readable, 1, 0) != 1) {
        break;
      }
    } else if (hindrance == Hindrance::signals) {
      // The first signal may find the write with part of the run moved, the second finds the
      // write of the rest with nothing moved yet.
      pthread_kill(writer, SIGUSR1);
      waitForTheWriter();
      pthread_kill(writer, SIGUSR1);
    }
    std::uint8_t buffer[1000];
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
    if (n <= 0) {
      break;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

TEST(FdOutputStream, HandsTheWholeRunOverOnceToASlowReader) {
  // Letters only, so that a terminal shows the same bytes.
  Bytes run(200'000);
  for (std::size_t i = 0; i < run.size(); ++i) {
    run[i] = static_cast<std::uint8_t>('A' + i * 7 % 26);
  }
  const CountingSignals counting(SIGUSR1);
  for (const bool terminal : {false, true}) {
    for (const Hindrance hindrance : {Hindrance::nonBlocking, Hindrance::signals}) {
      SCOPED_TRACE(std::string(terminal ? "a terminal" : "a pipe") +
                   (hindrance == Hindrance::signals ? ", signals" : ", non-blocking"));
      Pair pair = terminal ? makeRawTerminal() : makePipe();
      if (hindrance == Hindrance::nonBlocking) {
        ASSERT_EQ(fcntl(pair.out.get(), F_SETFL, O_NONBLOCK), 0);
      }
      FdOutputStream stream(pair.out.get());
      const int caughtBefore = counting.caught();

      std::atomic<bool> done = false;
      Bytes received;
      std::thread reader([&, writerThread = gettid(), writer = pthread_self()] {
        received = readSlowly(pair.in.get(), run.size(), writerThread, writer, hindrance, done);
      });
      const WriteResult result = stream.write(run);
      done = true;
      reader.join();

      expectResult(result, run.size(), {});
      EXPECT_TRUE(received == run) << received.size() << " bytes received";
      if (hindrance == Hindrance::signals) {
        EXPECT_GE(counting.caught() - caughtBefore, 2);
      }
    }
  }
}

TEST(FdOutputStream, ReportsTheBytesTakenBeforeAFailureAndTheSystemsReason) {
  // A file-size limit that falls inside the run: the first write(2) takes the bytes below it,
  // the second is refused.
  char path[] = "/tmp/newton-stream-test-XXXXXX";
  const Descriptor file(mkostemp(path, O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  unlink(path);
  const Bytes run(150, 0x5A);
  WriteResult result;
  {
    const IgnoringSignal ignoring(SIGXFSZ);
    rlimit saved = {};
    getrlimit(RLIMIT_FSIZE, &saved);
    const rlimit limit = {100, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    FdOutputStream stream(file.get());
    result = stream.write(run);
    setrlimit(RLIMIT_FSIZE, &saved);
  }
  expectResult(result, 100, {WriteError::Kind::system, EFBIG});
  EXPECT_EQ(platform::describeWriteError(result.error), "File too large");
  struct stat status = {};
  fstat(file.get(), &status);
  EXPECT_EQ(status.st_size, 100);
}

TEST(FdOutputStream, ReportsAClosedPipeAsBrokenPipe) {
  const IgnoringSignal ignoring(SIGPIPE);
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
