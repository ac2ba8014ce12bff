// newton: renders the Newton fractal of z^4 - 1 and writes it as a PNG image to standard output.
#include <string>

#include "image/png_encoder.hpp"
#include "render.hpp"
#include "system/process.hpp"
#include "system/stdout_stream.hpp"

namespace {

// A run that could not write the whole image says so, so that `newton > out.png && ...` stops.
int reportOutcome(platform::WriteError error) {
  if (!error.failed()) {
    return 0;
  }
  platform::writeDiagnostic(
      "newton: cannot write the image: " + platform::describeWriteError(error) + "\n");
  return 1;
}

}  // namespace

int main() {
  platform::Raster img = makeImage();
  renderPixels(img);
  return reportOutcome(platform::encodePng(platform::stdoutStream, img));
}
