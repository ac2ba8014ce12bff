// The built program as a whole process: where standard output leads, how each failure to write
// it is reported, and the other ends of a run (interrupt keys, memory exhausted).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.hpp"
#include "utf8_decoder.hpp"

#if defined(__SANITIZE_ADDRESS__)
constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool underAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool underAddressSanitizer = false;
#endif

using Bytes = std::vector<std::uint8_t>;

namespace {

const Bytes signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
const Bytes endChunk = {0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// A pipe that holds one page, far less than the image, so that the program blocks writing.
Pair makeSmallPipe() {
  Pair pipe = makePipe();
  EXPECT_GT(fcntl(pipe.out.get(), F_SETPIPE_SZ, 4096), 0);
  return pipe;
}

struct Outcome {
  int status = 0;  // as waitpid gives it
  std::string err;
  Bytes out;  // what came through the descriptor drained while the program ran, if any
};

std::string describeStatus(int status) {
  if (WIFEXITED(status)) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "wait status " + std::to_string(status);
}

bool exitedWith(int status, int expected) {
  return WIFEXITED(status) && WEXITSTATUS(status) == expected;
}

class Newton {
 public:
  // Starts the program with `output` as its standard output, or none when it is negative.
  explicit Newton(int output, std::optional<rlim_t> addressSpace = std::nullopt) {
    Pair err = makePipe();
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(devNull, 0);
    pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      dup2(devNull, 0);
      if (output < 0) {
        close(1);
      } else {
        dup2(output, 1);
      }
      dup2(err.out.get(), 2);
      // The program keeps the interrupt keys ignored if it inherits them so (a test run in the
      // background of a script); these tests want the keys as a terminal would give them.
      struct sigaction byDefault = {};
      byDefault.sa_handler = SIG_DFL;
      sigaction(SIGINT, &byDefault, nullptr);
      sigaction(SIGQUIT, &byDefault, nullptr);
      if (addressSpace) {
        const rlimit limit = {*addressSpace, *addressSpace};
        setrlimit(RLIMIT_AS, &limit);
      }
      execl(NEWTON_PROGRAM, NEWTON_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(devNull);
    EXPECT_GT(pid, 0);
    pid_ = pid;
    err_ = std::move(err.in);
  }

  pid_t pid() const { return pid_; }

  // Reads standard error, and `drain` if given, to their ends, then waits for the program.
  Outcome finish(int drain = -1) {
    Outcome outcome;
    pollfd sources[2] = {{err_.get(), POLLIN, 0}, {drain, POLLIN, 0}};
    while (sources[0].fd >= 0 || sources[1].fd >= 0) {
      if (poll(sources, 2, -1) < 0) {
        ADD_FAILURE() << "poll: " << errno;
        break;
      }
      for (pollfd& source : sources) {
        if (source.fd < 0 || source.revents == 0) {
          continue;
        }
        std::uint8_t buffer[65536];
        const ssize_t n = read(source.fd, buffer, sizeof buffer);
        if (n <= 0) {
          source.fd = -1;  // the end, or EIO from a terminal whose other side is gone
        } else if (&source == &sources[0]) {
          outcome.err.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
        } else {
          outcome.out.insert(outcome.out.end(), buffer, buffer + n);
        }
      }
    }
    EXPECT_EQ(waitpid(pid_, &outcome.status, 0), pid_);
    return outcome;
  }

 private:
  pid_t pid_ = -1;
  Descriptor err_;
};

Outcome runTo(const char* path) {
  const Descriptor output(open(path, O_WRONLY | O_CLOEXEC));
  EXPECT_GE(output.get(), 0) << path;
  Newton newton(output.get());
  return newton.finish();
}

Bytes readAll(int fd) {
  Bytes bytes;
  std::uint8_t buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

bool startsWith(const Bytes& bytes, const Bytes& prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool endsWith(const Bytes& bytes, const Bytes& suffix) {
  return bytes.size() >= suffix.size() &&
         std::equal(suffix.rbegin(), suffix.rend(), bytes.rbegin());
}

Bytes runToAFile() {
  char path[] = "/tmp/newton-process-test-XXXXXX";
  const Descriptor file(mkostemp(path, O_CLOEXEC));
  EXPECT_GE(file.get(), 0);
  unlink(path);
  Newton newton(file.get());
  const Outcome outcome = newton.finish();
  EXPECT_TRUE(exitedWith(outcome.status, 0)) << describeStatus(outcome.status);
  EXPECT_EQ(outcome.err, "");
  lseek(file.get(), 0, SEEK_SET);
  return readAll(file.get());
}

TEST(NewtonProcess, WritesTheImageToAFileAndEndsWithStatusZero) {
  const Bytes image = runToAFile();
  EXPECT_TRUE(startsWith(image, signature));
  EXPECT_TRUE(endsWith(image, endChunk));
}

TEST(NewtonProcess, ReportsEachWayTheImageCannotBeWritten) {
  {
    SCOPED_TRACE("a full device");
    const Outcome outcome = runTo("/dev/full");
    EXPECT_TRUE(exitedWith(outcome.status, 1)) << describeStatus(outcome.status);
    EXPECT_EQ(outcome.err, "newton: cannot write the image: No space left on device\n");
  }
  {
    SCOPED_TRACE("no standard output");
    Newton newton(-1);
    const Outcome outcome = newton.finish();
    EXPECT_TRUE(exitedWith(outcome.status, 1)) << describeStatus(outcome.status);
    EXPECT_EQ(outcome.err, "newton: cannot write the image: invalid argument\n");
  }
  {
    SCOPED_TRACE("a reader that leaves after the signature");
    Pair pipe = makeSmallPipe();
    Newton newton(pipe.out.get());
    pipe.out.reset();
    Bytes first(signature.size());
    ASSERT_EQ(read(pipe.in.get(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
    EXPECT_EQ(first, signature);
    pipe.in.reset();
    const Outcome outcome = newton.finish();
    EXPECT_TRUE(exitedWith(outcome.status, 1)) << describeStatus(outcome.status);
    EXPECT_EQ(outcome.err, "newton: cannot write the image: Broken pipe\n");
  }
}

// The state letter of /proc/<pid>/stat: S while blocked in a write.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

TEST(NewtonProcess, AnInterruptKeyEndsABlockedWriteWithStatusTwoAndNoMessage) {
  for (const int key : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(key));
    Pair pipe = makeSmallPipe();
    Newton newton(pipe.out.get());
    pipe.out.reset();
    pollfd readable = {pipe.in.get(), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, -1), 1);
    // The image is far larger than the pipe, so the program is about to block writing.
    while (processState(newton.pid()) != 'S') {
      usleep(10'000);
    }
    ASSERT_EQ(kill(newton.pid(), key), 0);
    const Outcome outcome = newton.finish(pipe.in.get());
    EXPECT_TRUE(exitedWith(outcome.status, 2)) << describeStatus(outcome.status);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(startsWith(outcome.out, signature));
    EXPECT_FALSE(endsWith(outcome.out, endChunk));
  }
}

TEST(NewtonProcess, ShowsATerminalTheImageAsDecodedText) {
  Pair terminal = makeRawTerminal();
  ASSERT_FALSE(::testing::Test::HasFailure());
  Descriptor master = std::move(terminal.in);
  Descriptor slave = std::move(terminal.out);

  Newton newton(slave.get());
  slave.reset();
  const Outcome outcome = newton.finish(master.get());
  EXPECT_TRUE(exitedWith(outcome.status, 0)) << describeStatus(outcome.status);
  EXPECT_EQ(outcome.err, "");
  const Bytes start = {0xEF, 0xBF, 0xBD, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  EXPECT_TRUE(startsWith(outcome.out, start));

  // The same text as the image's bytes decoded in one piece: nothing lost or doubled where
  // a sequence was cut between two writes.
  const Bytes image = runToAFile();
  platform::Utf8Decoder decoder;
  Bytes text;
  std::span<const std::uint8_t> rest(image);
  while (!rest.empty()) {
    char32_t codePoints[64];
    const platform::Utf8Decoder::Progress progress = decoder.decode(rest, codePoints);
    for (std::size_t i = 0; i < progress.produced; ++i) {
      const char32_t c = codePoints[i];
      if (c < 0x80) {
        text.push_back(static_cast<std::uint8_t>(c));
      } else if (c < 0x800) {
        text.insert(text.end(), {static_cast<std::uint8_t>(0xC0 | (c >> 6)),
                                 static_cast<std::uint8_t>(0x80 | (c & 0x3F))});
      } else if (c < 0x10000) {
        text.insert(text.end(), {static_cast<std::uint8_t>(0xE0 | (c >> 12)),
                                 static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)),
                                 static_cast<std::uint8_t>(0x80 | (c & 0x3F))});
      } else {
        text.insert(text.end(), {static_cast<std::uint8_t>(0xF0 | (c >> 18)),
                                 static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F)),
                                 static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)),
                                 static_cast<std::uint8_t>(0x80 | (c & 0x3F))});
      }
    }
    rest = rest.subspan(progress.consumed);
  }
  EXPECT_EQ(outcome.out.size(), text.size());
  EXPECT_TRUE(outcome.out == text);
}

bool endsWithTheMemoryDiagnostic(const std::string& err) {
  const std::string last = "fatal error: out of memory\n";
  if (err.size() <= last.size() || err.compare(err.size() - last.size(), last.size(), last) != 0 ||
      err[err.size() - last.size() - 1] != '\n') {
    return false;
  }
  // The line before gives the size of the request that failed.
  const std::size_t lineStart = err.rfind('\n', err.size() - last.size() - 2);
  const std::string line = err.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
  return line.find_first_of("0123456789") < line.find('\n');
}

TEST(NewtonProcess, EndsWithStatusTwoAndADiagnosticWhenMemoryRunsOut) {
  if (underAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit that would bite";
  }
  // The least address space, to a quarter MiB, in which the whole run completes.
  constexpr rlim_t step = 256 << 10;
  const auto completes = [](rlim_t limit) {
    const Outcome outcome = [&] {
      const Descriptor output(open("/dev/null", O_WRONLY | O_CLOEXEC));
      Newton newton(output.get(), limit);
      return newton.finish();
    }();
    return exitedWith(outcome.status, 0);
  };
  rlim_t fails = 0;
  rlim_t enough = rlim_t{256} << 20;
  ASSERT_TRUE(completes(enough));
  while (enough - fails > step) {
    const rlim_t middle = fails + (enough - fails) / 2;
    (completes(middle) ? enough : fails) = middle;
  }
  // Below that the raster, 4 MiB, or a later request fails; the program and its libraries are
  // loaded well before.
  int outOfMemory = 0;
  for (const rlim_t shortBy : {step, rlim_t{1} << 20, rlim_t{2} << 20, rlim_t{3} << 20}) {
    SCOPED_TRACE("address space " + std::to_string(enough - shortBy));
    const Descriptor output(open("/dev/null", O_WRONLY | O_CLOEXEC));
    Newton newton(output.get(), enough - shortBy);
    const Outcome outcome = newton.finish();
    if (exitedWith(outcome.status, 2)) {
      EXPECT_TRUE(endsWithTheMemoryDiagnostic(outcome.err)) << outcome.err;
      ++outOfMemory;
    } else {
      EXPECT_TRUE(exitedWith(outcome.status, 0)) << describeStatus(outcome.status);
      EXPECT_EQ(outcome.err, "");
    }
  }
  EXPECT_GT(outOfMemory, 0);
}

}  // namespace
