// The real functions under the complex operations.
#pragma once

namespace platform {

// sqrt(1 + (small/big)^2) * big in five rounded steps; +Inf if either part is infinite.
double realHypot(double p1, double p2);

// The correctly rounded IEEE-754 square root.
double realSqrt(double x);

// atan2(x, sqrt(1 - x*x)), with x*x rounded before the subtraction.
double realAsin(double x);

// The angle of the point x + y*i, in [-pi, pi], with IEEE-754's values at zeros and infinities.
double realAtan2(double y, double x);

// The natural logarithm.
double realLog(double x);

}  // namespace platform
