// The memory one compute graph may take: half of what the host has available as the run
// starts (MemAvailable), not all of its physical memory, lowered by the process's limits.

#include "speech/core/memory_bound.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using transcribe::HostMemory;

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(MemoryBound, MemAvailableIsReadFromMeminfoText) {
  const std::string meminfo =
      "MemTotal:       24576000 kB\n"
      "MemFree:         1024000 kB\n"
      "MemAvailable:   15788200 kB\n"
      "Buffers:          123456 kB\n";
  EXPECT_EQ(transcribe::mem_available_bytes(meminfo), uint64_t{15788200} << 10);
  EXPECT_EQ(transcribe::mem_available_bytes("MemTotal: 1 kB\nMemAvailable:\t7 kB"), uint64_t{7} << 10);
  // An older kernel without the line, or a line this reader cannot vouch for: no reading.
  EXPECT_EQ(transcribe::mem_available_bytes("MemTotal: 24576000 kB\nMemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(transcribe::mem_available_bytes("MemAvailable: many kB\n"), std::nullopt);
  EXPECT_EQ(transcribe::mem_available_bytes("MemAvailable: 12 MB\n"), std::nullopt);
  EXPECT_EQ(transcribe::mem_available_bytes("MemAvailable: 99999999999999999999999 kB\n"), std::nullopt);
}

TEST(MemoryBound, HalfOfWhatIsAvailableLoweredByTheLimits) {
  HostMemory m;
  m.physical = 24 * kGiB;
  m.available = 16 * kGiB;
  EXPECT_EQ(transcribe::host_memory_bound(m), 8 * kGiB);
  m.available = 2 * kGiB;  // the same machine, busier: the bound follows
  EXPECT_EQ(transcribe::host_memory_bound(m), 1 * kGiB);
  m.address_space = kGiB / 2;
  EXPECT_EQ(transcribe::host_memory_bound(m), kGiB / 2);
  m.configured = kGiB / 4;
  EXPECT_EQ(transcribe::host_memory_bound(m), kGiB / 4);
  // A kernel that says nothing of what is available: the physical memory, as before.
  HostMemory unknown;
  unknown.physical = 24 * kGiB;
  EXPECT_EQ(transcribe::host_memory_bound(unknown), 24 * kGiB);
}

TEST(MemoryBound, TheHostIsAskedWhatItHasAvailable) {
  std::ifstream file("/proc/meminfo");
  std::stringstream text;
  text << file.rdbuf();
  const std::optional<uint64_t> now = transcribe::mem_available_bytes(text.str());
  ASSERT_TRUE(now.has_value()) << text.str();
  const HostMemory read = transcribe::read_host_memory();
  ASSERT_TRUE(read.available.has_value());
  // The figure moves with the machine's other work; both readings are of the same order.
  EXPECT_GT(*read.available, *now / 2);
  EXPECT_LT(*read.available, *now * 2);
  EXPECT_LE(*read.available, read.physical);
}

}  // namespace
