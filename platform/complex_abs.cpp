// |c| = hypot(Re c, Im c).
#include "complex.hpp"
#include "real_functions.hpp"

namespace platform {

double complexAbs(Complex c) { return realHypot(c.re, c.im); }

}  // namespace platform
