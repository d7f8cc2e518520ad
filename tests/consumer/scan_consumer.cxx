// A user's program on the installed scan layer: Wilks' threshold for one
// free parameter at 95 % confidence, 1.96^2.

#include <cmath>
#include <cstdio>

#include "SterfitScan/Intervals.h"

int main() {
  const double threshold = sterfit::scan::WilksThreshold(0.95, 1);
  std::printf("WilksThreshold(0.95, 1) = %.6f\n", threshold);
  return std::fabs(threshold - 3.841459) < 1e-5 ? 0 : 1;
}
