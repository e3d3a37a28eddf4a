// How ggml's OpenMP threads wait between the steps of a graph, chosen as a program starts
// (see compute_wait_policy.cpp for why only then). Free of the C++ library and of locale so
// that it can run before the C++ runtime has started.
#pragma once

namespace transcribe::startup {

// Environment entries for libgomp; `policy` is null when libgomp's own policy stays.
struct ComputeWait {
  const char* policy;
  const char* spin_count;
};

// A step of a decoding graph lasts microseconds, and a thread that sleeps at its barrier has
// to be woken for the next one: on a virtual machine, whose idle cores halt, a wake-up took
// about 200 us, longer than many whole steps. Once one thread sleeps the others outlast a short
// spin waiting for it and sleep too, so a spin shorter than a wake-up gains little (8 threads
// took 38 ms a token of whisper-tiny spinning 1000 rounds, 2.3 ms spinning 100000, about 3 ms
// here). With more runnable threads than cores, every round spun takes time from the thread a
// barrier waits for, so a busy machine gets the sleeping wait; the automatic thread counts,
// chosen per run from the cores idle then, keep a run that starts on a machine grown busy from
// oversubscribing it. When libgomp's own threads outnumber the cores (several sessions at
// once), it shortens the spin to 100 rounds by itself.
inline constexpr ComputeWait kSleepingWait{"OMP_WAIT_POLICY=passive", "GOMP_SPINCOUNT=0"};
inline constexpr ComputeWait kSpinningWait{nullptr, "GOMP_SPINCOUNT=100000"};

// `busy`: tasks runnable besides this program; `cpus`: cores it may run on.
// Spins only while at least half the cores are idle.
constexpr ComputeWait choose_compute_wait(double busy, int cpus) {
  if (cpus < 2 || busy * 2.0 >= static_cast<double>(cpus)) return kSleepingWait;
  return kSpinningWait;
}

namespace detail {

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads an unsigned decimal ("12" or "0.53") at `p`; false when none starts there.
constexpr bool read_decimal(const char*& p, double& value) {
  if (!is_digit(*p)) return false;
  value = 0.0;
  for (; is_digit(*p); ++p) value = value * 10.0 + (*p - '0');
  if (*p == '.') {
    double scale = 0.1;
    for (++p; is_digit(*p); ++p, scale /= 10.0) value += (*p - '0') * scale;
  }
  return true;
}

constexpr bool skip_spaces(const char*& p) {
  if (*p != ' ') return false;
  while (*p == ' ') ++p;
  return true;
}

}  // namespace detail

// The contents of /proc/loadavg ("0.53 0.41 0.30 3/712 4242"): the tasks runnable right now
// other than the reader itself. Not the averages: the one-minute average mostly counts the
// program's own previous runs, which have ended by the time the next one starts.
constexpr bool busy_cores_from_loadavg(const char* text, double& busy) {
  const char* p = text;
  double minute = 0.0, five = 0.0, fifteen = 0.0, runnable = 0.0;
  if (!detail::read_decimal(p, minute) || !detail::skip_spaces(p)) return false;
  if (!detail::read_decimal(p, five) || !detail::skip_spaces(p)) return false;
  if (!detail::read_decimal(p, fifteen) || !detail::skip_spaces(p)) return false;
  if (!detail::read_decimal(p, runnable) || *p != '/') return false;
  busy = runnable > 1.0 ? runnable - 1.0 : 0.0;
  return true;
}

}  // namespace transcribe::startup
