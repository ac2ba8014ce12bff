// POSIX descriptors for tests: owned descriptors, pipes and raw pseudo-terminals.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() { reset(); }
  void reset() {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Pair {
  Descriptor in;   // read here
  Descriptor out;  // write here
};

inline Pair makePipe(int flags = 0) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC | flags), 0);
  return {Descriptor(fds[0]), Descriptor(fds[1])};
}

// A terminal in raw mode, so that the line discipline passes the bytes unchanged: `in` is the
// master side, `out` the terminal a program writes to.
inline Pair makeRawTerminal() {
  Descriptor master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_GE(master.get(), 0);
  EXPECT_EQ(grantpt(master.get()), 0);
  EXPECT_EQ(unlockpt(master.get()), 0);
  Descriptor slave(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_GE(slave.get(), 0);
  termios mode{};
  EXPECT_EQ(tcgetattr(slave.get(), &mode), 0);
  cfmakeraw(&mode);
  EXPECT_EQ(tcsetattr(slave.get(), TCSANOW, &mode), 0);
  return {std::move(master), std::move(slave)};
}
