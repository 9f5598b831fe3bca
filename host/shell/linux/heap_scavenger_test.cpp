/*
 * Runs the period-raising routine on a local double for a table of starting values, checking both
 * its answer and what the double holds afterwards. Plausible periods are raised to the wanted one
 * unless already as long, and anything else is left as it was.
 */
#include "shell/linux/heap_scavenger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace zelkin::shell {
namespace {

// Copies an integer's bits into a double unchanged, so a case can hold what an integer variable
// looks like when read as a double.
double from_bits(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

TEST(HeapScavenger, RaisesAPlausiblePeriodAndLeavesAnythingElse) {
  struct Case {
    const char* what;
    double before;
    bool recognised;
    double after;
    // Defaults to the once-a-second period, so only the host's cases give their own.
    double wanted = kHeapScavengerPeriodMs;
  };
  const Case cases[] = {
      {"the allocator's default", 100.0, true, kHeapScavengerPeriodMs},
      {"already once a second", kHeapScavengerPeriodMs, true, kHeapScavengerPeriodMs},
      {"already slower", 5000.0, true, 5000.0},
      {"the host's longer period", 100.0, true, kHostHeapScavengerPeriodMs, kHostHeapScavengerPeriodMs},
      {"the host's, already once a second", kHeapScavengerPeriodMs, true, kHostHeapScavengerPeriodMs,
       kHostHeapScavengerPeriodMs},
      // What an integer period of 100 ms looks like when read as a double: another variable type.
      {"an integer read as a double", from_bits(100), false, from_bits(100)},
      {"zero", 0.0, false, 0.0},
      {"negative", -100.0, false, -100.0},
      {"far too long to be a period", 1e12, false, 1e12},
      {"infinite", std::numeric_limits<double>::infinity(), false, std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    double period = c.before;
    // Each check streams the case's name, so a failure says which row broke.
    EXPECT_EQ(slow_heap_scavenger_at(&period, c.wanted), c.recognised) << c.what;
    EXPECT_EQ(period, c.after) << c.what;
  }
  // NaN is kept out of the table because EXPECT_EQ never holds for NaN; it is checked with isnan
  // instead.
  double not_a_number = std::nan("");
  EXPECT_FALSE(slow_heap_scavenger_at(&not_a_number));
  EXPECT_TRUE(std::isnan(not_a_number));
}

}  // namespace
}  // namespace zelkin::shell
