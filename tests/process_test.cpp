// The built program as a whole process: where standard output leads, slow readers, limits on
// file size and stack, how each failure to write it is reported, and the other ends of a run
// (interrupt keys, memory exhausted).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.hpp"
#include "system/utf8_decoder.hpp"

#if defined(__SANITIZE_ADDRESS__)
constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool underAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool underAddressSanitizer = false;
#endif

#if defined(__OPTIMIZE__)
constexpr bool optimised = true;
#else
constexpr bool optimised = false;
#endif

using Bytes = std::vector<std::uint8_t>;

extern char** environ;

namespace {

const Bytes signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
const Bytes endChunk = {0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
const Bytes signatureAndHeader = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00,
                                  0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
                                  0x04, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0xF0, 0x7F, 0xBC, 0xD4};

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

// A resource limit for the program, as setrlimit takes it.
struct Limit {
  int resource;
  rlim_t value;
};

class Newton {
 public:
  // Starts the program with `output` as its standard output, or none when it is negative.
  explicit Newton(int output, std::vector<Limit> limits = {}) {
    Pair err = makePipe();
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(devNull, 0);
    // The environment and the kernel's random offset of the stack (up to 8 KiB) count against a
    // stack limit; without them the limit measures the program's own use, the same every run.
    const bool steadyStack = std::ranges::any_of(
        limits, [](const Limit& limit) { return limit.resource == RLIMIT_STACK; });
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
      for (const Limit& limit : limits) {
        const rlimit both = {limit.value, limit.value};
        setrlimit(limit.resource, &both);
      }
      char* const argv[] = {const_cast<char*>(NEWTON_PROGRAM), nullptr};
      char* const noEnvironment[] = {nullptr};
      if (steadyStack) {
        personality(ADDR_NO_RANDOMIZE);
      }
      execve(NEWTON_PROGRAM, argv, steadyStack ? noEnvironment : environ);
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

// The state letter of /proc/<pid>/stat: S while blocked in a write, T while stopped, Z once
// ended; ? when there is no such process.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// Waits until reached() holds, looking again and again; fails at once when the program has ended
// first, and after a great many looks, rather than hang the suite.
template <typename Reached>
::testing::AssertionResult waitUntil(pid_t pid, const std::string& what, Reached reached) {
  char state = '?';
  for (int look = 0; look < 100'000; ++look) {
    if (reached()) {
      return ::testing::AssertionSuccess();
    }
    state = processState(pid);
    if (state == 'Z' || state == '?') {
      return ::testing::AssertionFailure() << "the program ended before it came to " << what;
    }
    usleep(200);
  }
  return ::testing::AssertionFailure()
         << "the program did not come to " << what << "; its state is " << state;
}

::testing::AssertionResult waitForState(pid_t pid, char wanted) {
  return waitUntil(pid, std::string("state ") + wanted,
                   [pid, wanted] { return processState(pid) == wanted; });
}

// Whether the program has put its own handler for the signal in place, as its start-up does for
// the interrupt keys before main.
bool catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const std::uint64_t caught = std::stoull(line.substr(7), nullptr, 16);
      return ((caught >> (signal - 1)) & 1) != 0;
    }
  }
  return false;
}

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

// Runs the program with standard output to a new file, under the limits given; `out` is what
// the file holds at the end.
Outcome runToANewFile(std::vector<Limit> limits = {}) {
  char path[] = "/tmp/newton-process-test-XXXXXX";
  const Descriptor file(mkostemp(path, O_CLOEXEC));
  EXPECT_GE(file.get(), 0);
  unlink(path);
  Newton newton(file.get(), std::move(limits));
  Outcome outcome = newton.finish();
  lseek(file.get(), 0, SEEK_SET);
  outcome.out = readAll(file.get());
  return outcome;
}

// The whole image, as a run without hindrance writes it to a file; made once per test program.
const Bytes& theImage() {
  static const Bytes image = [] {
    const Outcome outcome = runToANewFile();
    EXPECT_TRUE(exitedWith(outcome.status, 0)) << describeStatus(outcome.status);
    EXPECT_EQ(outcome.err, "");
    return outcome.out;
  }();
  return image;
}

::testing::AssertionResult isTheImage(const Bytes& bytes) {
  if (bytes == theImage()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << bytes.size() << " bytes, not the image's " << theImage().size();
}

// The image's bytes decoded as UTF-8 in one piece and encoded again: what a terminal shows.
Bytes textOf(const Bytes& image) {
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
  return text;
}

// Runs the program on a new raw terminal, under the limits given; `out` is the text shown.
Outcome runOnATerminal(std::vector<Limit> limits = {}) {
  Pair terminal = makeRawTerminal();
  Newton newton(terminal.out.get(), std::move(limits));
  terminal.out.reset();
  return newton.finish(terminal.in.get());
}

TEST(NewtonProcess, WritesTheImageToAFileAndEndsWithStatusZero) {
  const Outcome outcome = runToANewFile();
  EXPECT_TRUE(exitedWith(outcome.status, 0)) << describeStatus(outcome.status);
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(startsWith(outcome.out, signature));
  EXPECT_TRUE(endsWith(outcome.out, endChunk));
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

TEST(NewtonProcess, AnInterruptKeyEndsABlockedWriteWithStatusTwoAndNoMessage) {
  for (const int key : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(key));
    Pair pipe = makeSmallPipe();
    Newton newton(pipe.out.get());
    pipe.out.reset();
    pollfd readable = {pipe.in.get(), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, -1), 1);
    // The image is far larger than the pipe, so the program is about to block writing.
    ASSERT_TRUE(waitForState(newton.pid(), 'S'));
    ASSERT_EQ(kill(newton.pid(), key), 0);
    const Outcome outcome = newton.finish(pipe.in.get());
    EXPECT_TRUE(exitedWith(outcome.status, 2)) << describeStatus(outcome.status);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(startsWith(outcome.out, signature));
    EXPECT_FALSE(endsWith(outcome.out, endChunk));
  }
}

TEST(NewtonProcess, AnInterruptKeyDuringThePixelLoopsEndsTheRunWithNothingWritten) {
  for (const int key : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(key));
    Pair pipe = makePipe();
    Newton newton(pipe.out.get());
    pipe.out.reset();
    // The start-up puts the handler in place just before main; the pixel loops that follow take
    // far longer than a look at the program.
    ASSERT_TRUE(waitUntil(newton.pid(), "its handler for the key",
                          [&] { return catches(newton.pid(), key); }));
    ASSERT_EQ(kill(newton.pid(), key), 0);
    const Outcome outcome = newton.finish(pipe.in.get());
    EXPECT_TRUE(exitedWith(outcome.status, 2)) << describeStatus(outcome.status);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out.size(), 0u);
  }
}

// Runs the program into a small pipe whose reader takes one pipeful at a time, each once the
// program waits for it; `stopped` has the program stopped and continued first, each time.
Outcome runToASlowReader(bool nonBlocking, bool stopped) {
  Outcome outcome;
  Pair pipe = makeSmallPipe();
  if (nonBlocking) {
    EXPECT_EQ(fcntl(pipe.out.get(), F_SETFL, O_NONBLOCK), 0);
  }
  Newton newton(pipe.out.get());
  pipe.out.reset();
  pollfd readable = {pipe.in.get(), POLLIN, 0};
  EXPECT_EQ(poll(&readable, 1, -1), 1);
  Bytes received;
  for (int round = 0; round < 4; ++round) {
    if (const auto waits = waitForState(newton.pid(), 'S'); !waits) {
      ADD_FAILURE() << waits.message();
      break;
    }
    if (stopped) {
      EXPECT_EQ(kill(newton.pid(), SIGSTOP), 0);
      EXPECT_TRUE(waitForState(newton.pid(), 'T'));
      EXPECT_EQ(kill(newton.pid(), SIGCONT), 0);
    }
    std::uint8_t buffer[4096];
    const ssize_t n = read(pipe.in.get(), buffer, sizeof buffer);
    received.insert(received.end(), buffer, buffer + std::max<ssize_t>(n, 0));
  }
  outcome = newton.finish(pipe.in.get());
  outcome.out.insert(outcome.out.begin(), received.begin(), received.end());
  return outcome;
}

TEST(NewtonProcess, DeliversTheWholeImageToASlowReader) {
  const struct {
    const char* name;
    bool nonBlocking;  // standard output comes with O_NONBLOCK set
    bool stopped;
  } cases[] = {
      {"stopped and continued while a write waits", false, true},
      {"standard output inherited non-blocking", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = runToASlowReader(c.nonBlocking, c.stopped);
    EXPECT_TRUE(exitedWith(outcome.status, 0)) << describeStatus(outcome.status);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(isTheImage(outcome.out));
  }
}

TEST(NewtonProcess, ReportsAFileSizeLimitWithTheSystemsReason) {
  // Limits on the boundaries of the writes (after the header chunk, after the first image-data
  // chunk's length and type, after its data) and inside one, the second chunk's data.
  for (const rlim_t limit : {33, 41, 32809, 50000}) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    const Outcome outcome = runToANewFile({{RLIMIT_FSIZE, limit}});
    EXPECT_TRUE(exitedWith(outcome.status, 1)) << describeStatus(outcome.status);
    EXPECT_EQ(outcome.err, "newton: cannot write the image: File too large\n");
    ASSERT_EQ(outcome.out.size(), limit);
    EXPECT_TRUE(std::equal(outcome.out.begin(), outcome.out.end(), theImage().begin()));
  }
}

// A file system of its own for a test: a 50 KB tmpfs, mounted in a mount namespace that only a
// helper process holds, so that it goes when the helper ends. The test reaches it through the
// helper's /proc/<pid>/root.
class SmallFileSystem {
 public:
  SmallFileSystem() {
    char directory[] = "/tmp/newton-small-disk-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
      return;
    }
    directory_ = directory;
    Pair ready = makePipe();
    Pair release = makePipe();
    helper_ = fork();
    if (helper_ == 0) {
      release.out.reset();
      const char mounted = unshare(CLONE_NEWNS) == 0 &&
                           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           mount("tmpfs", directory, "tmpfs", 0, "size=50k") == 0;
      (void)!write(ready.out.get(), &mounted, 1);
      char byte;
      (void)!read(release.in.get(), &byte, 1);  // until the test closes its end
      _exit(0);
    }
    release_ = std::move(release.out);
    ready.out.reset();
    char mounted = 0;
    mounted_ = helper_ > 0 && read(ready.in.get(), &mounted, 1) == 1 && mounted != 0;
  }
  ~SmallFileSystem() {
    release_.reset();
    if (helper_ > 0) {
      waitpid(helper_, nullptr, 0);
    }
    if (!directory_.empty()) {
      rmdir(directory_.c_str());
    }
  }

  bool mounted() const { return mounted_; }

  Descriptor createFile() const {
    const std::string path =
        "/proc/" + std::to_string(helper_) + "/root" + directory_ + "/image.png";
    return Descriptor(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }

 private:
  std::string directory_;
  pid_t helper_ = -1;
  Descriptor release_;
  bool mounted_ = false;
};

TEST(NewtonProcess, ReportsADiskThatFillsUpInsideAWriteWithTheSystemsReason) {
  const SmallFileSystem disk;
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here: it takes root";
  }
  const Descriptor file = disk.createFile();
  ASSERT_GE(file.get(), 0);
  Newton newton(file.get());
  const Outcome outcome = newton.finish();
  EXPECT_TRUE(exitedWith(outcome.status, 1)) << describeStatus(outcome.status);
  EXPECT_EQ(outcome.err, "newton: cannot write the image: No space left on device\n");
  lseek(file.get(), 0, SEEK_SET);
  const Bytes written = readAll(file.get());
  // The disk fills up inside the second image-data chunk's data.
  EXPECT_GT(written.size(), 32809u);
  ASSERT_LT(written.size(), theImage().size());
  EXPECT_TRUE(std::equal(written.begin(), written.end(), theImage().begin()));
}

TEST(NewtonProcess, RunsInASmallStack) {
  if (!optimised || underAddressSanitizer) {
    GTEST_SKIP() << "the frames of an unoptimised or AddressSanitizer build are far larger";
  }
  for (const rlim_t kib : {16, 24, 32}) {
    SCOPED_TRACE("stack limit " + std::to_string(kib) + " KiB");
    const std::vector<Limit> limits = {{RLIMIT_STACK, kib << 10}};
    const Outcome toAFile = runToANewFile(limits);
    EXPECT_TRUE(exitedWith(toAFile.status, 0)) << describeStatus(toAFile.status);
    EXPECT_EQ(toAFile.err, "");
    EXPECT_TRUE(isTheImage(toAFile.out));
    // The text shown on a terminal takes a path of its own.
    const Outcome onATerminal = runOnATerminal(limits);
    EXPECT_TRUE(exitedWith(onATerminal.status, 0)) << describeStatus(onATerminal.status);
    EXPECT_EQ(onATerminal.err, "");
    EXPECT_TRUE(onATerminal.out == textOf(theImage()));
  }
}

TEST(NewtonProcess, ShowsATerminalTheImageAsDecodedText) {
  const Outcome outcome = runOnATerminal();
  EXPECT_TRUE(exitedWith(outcome.status, 0)) << describeStatus(outcome.status);
  EXPECT_EQ(outcome.err, "");
  const Bytes start = {0xEF, 0xBF, 0xBD, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  EXPECT_TRUE(startsWith(outcome.out, start));
  // Nothing lost or doubled where a sequence was cut between two writes.
  const Bytes text = textOf(theImage());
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
      Newton newton(output.get(), {{RLIMIT_AS, limit}});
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
    Pair pipe = makePipe();
    Newton newton(pipe.out.get(), {{RLIMIT_AS, enough - shortBy}});
    pipe.out.reset();
    const Outcome outcome = newton.finish(pipe.in.get());
    if (exitedWith(outcome.status, 2)) {
      EXPECT_TRUE(endsWithTheMemoryDiagnostic(outcome.err)) << outcome.err;
      // The encoder obtains all its memory after the signature and the header chunk.
      EXPECT_TRUE(outcome.out.empty() || outcome.out == signatureAndHeader)
          << outcome.out.size() << " bytes on standard output";
      ++outOfMemory;
    } else {
      EXPECT_TRUE(exitedWith(outcome.status, 0)) << describeStatus(outcome.status);
      EXPECT_EQ(outcome.err, "");
      EXPECT_TRUE(isTheImage(outcome.out));
    }
  }
  EXPECT_GT(outOfMemory, 0);
}

}  // namespace
