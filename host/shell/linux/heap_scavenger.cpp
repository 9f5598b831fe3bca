#include "shell/linux/heap_scavenger.hpp"

#include <dlfcn.h>

#include <cmath>

namespace zelkin::shell {

bool slow_heap_scavenger(double period_ms) {
  // Looked up at run time: a WebKit without it (or another build of it) must still start.
  void* symbol = dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds");
  return symbol && slow_heap_scavenger_at(static_cast<double*>(symbol), period_ms);
}

bool slow_heap_scavenger_at(double* period, double period_ms) {
  double now = 0.0;
  __atomic_load(period, &now, __ATOMIC_RELAXED);
  // The scavenger thread reads it concurrently. A value that is not a plausible period in
  // milliseconds means the variable is not the double this was written for: leave it alone.
  if (!std::isfinite(now) || now < 1.0 || now > 60'000.0) return false;
  if (now >= period_ms) return true;
  double slower = period_ms;
  __atomic_store(period, &slower, __ATOMIC_RELAXED);
  return true;
}

}  // namespace zelkin::shell
