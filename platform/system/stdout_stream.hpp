// The process's standard output as a byte stream, set up once before main runs.
#pragma once

#include "system/byte_stream.hpp"

namespace platform {

extern ByteStream& stdoutStream;

}  // namespace platform
