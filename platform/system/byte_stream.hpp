// A destination for bytes, written one run at a time, and the ways a write can fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

struct WriteError {
  enum class Kind : std::uint8_t {
    none,             // the write succeeded
    system,           // the system refused the write; code says why
    shortWrite,       // the system took no more of the run and gave no reason
    invalidArgument,  // there is no stream to write to
  };
  Kind kind = Kind::none;
  int code = 0;  // the system's error number when kind is system

  bool failed() const { return kind != Kind::none; }
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

struct WriteResult {
  std::size_t taken;
  WriteError error;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Hands the whole run on, a run of zero bytes too; it ends early only at a failure, and then
  // reports the bytes taken before it.
  [[nodiscard]] virtual WriteResult write(std::span<const std::uint8_t> bytes) = 0;
};

// The failure in words: the system's own text, "short write" or "invalid argument".
std::string describeWriteError(WriteError error);

// The system's own text for one of its error numbers; each system's stream defines it.
std::string describeSystemError(int code);

}  // namespace platform
