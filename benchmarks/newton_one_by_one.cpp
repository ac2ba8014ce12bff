// The program as it was before the vector lanes: newton for one pixel after the other. Kept so
// that the whole-process speed-up can be measured again.
#include "image/png_encoder.hpp"
#include "render.hpp"
#include "system/stdout_stream.hpp"

int main() {
  platform::Raster img = makeImage();
  renderPixelsOneByOne(img);
  return platform::encodePng(platform::stdoutStream, img).failed() ? 1 : 0;
}
