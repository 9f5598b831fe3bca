#pragma once
// WebKit's allocator (libpas, inside JavaScriptCore) runs a thread in every WebKit process that
// hands free memory back to the system. While the process allocates at all it wakes every 100 ms;
// the page allocates every second, so it never rests, and it took about a quarter of the host's and
// of the web process's CPU time. Once a second returns the same memory, at most a second later.

namespace zelkin::shell {

inline constexpr double kHeapScavengerPeriodMs = 1000.0;
// The host's own process: its heap hardly changes once the window is made, and at rest the
// scavenger's wake-up each second was about two fifths of its CPU time. Every 10 s returns the
// same memory, a few seconds later.
inline constexpr double kHostHeapScavengerPeriodMs = 10'000.0;

// Sets the scavenger's period in this process to `period_ms`. Does nothing, and says so by
// returning false, when this WebKit has no such setting or it does not hold what is expected
// (another allocator version).
bool slow_heap_scavenger(double period_ms = kHeapScavengerPeriodMs);

// The same on a given period variable (exposed for tests): raises it to `period_ms` unless it is
// already as long; false, leaving it, when it holds no plausible period.
bool slow_heap_scavenger_at(double* period, double period_ms = kHeapScavengerPeriodMs);

}  // namespace zelkin::shell
