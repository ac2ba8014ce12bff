// |c| = hypot(Re c, Im c).
#include "numbers/complex.hpp"
#include "numbers/real_functions.hpp"

namespace platform {

double complexAbs(Complex c) { return realHypot(c.re, c.im); }

}  // namespace platform
