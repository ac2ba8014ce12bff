/*
 * Puts a write error into words, with fixed text for three kinds and only a system error's code
 * passed to describeSystemError.
 */
#include "system/byte_stream.hpp"

namespace platform {

std::string describeWriteError(WriteError error) {
  switch (error.kind) {
    case WriteError::Kind::none:
      return "no error";
    case WriteError::Kind::shortWrite:
      return "short write";
    case WriteError::Kind::invalidArgument:
      return "invalid argument";
    case WriteError::Kind::system:
      break;
  }
  return describeSystemError(error.code);
}

}  // namespace platform
