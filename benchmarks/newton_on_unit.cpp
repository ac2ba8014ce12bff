// The whole program on the vector unit named by its one argument (a name that laneUnit gives,
// such as AVX2 or SSE4), so that the whole process can be measured on each unit; newton itself
// reads no arguments and always takes the widest. Exits with 2 for a unit this machine lacks.
#include <cstring>

#include "image/png_encoder.hpp"
#include "newton_lanes.hpp"
#include "render.hpp"
#include "system/stdout_stream.hpp"

namespace {

bool chooseUnit(const char* name) {
  for (std::int64_t bits = laneTargets(); bits != 0; bits &= bits - 1) {
    chooseLaneTarget(bits & -bits);
    if (std::strcmp(laneUnit().name, name) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !chooseUnit(argv[1])) {
    return 2;
  }
  platform::Raster img = makeImage();
  renderPixels(img);
  return platform::encodePng(platform::stdoutStream, img).failed() ? 1 : 0;
}
