// Backend selection with the real CPU device and with fake GPU, Metal and accelerator
// devices behind the device-list seam.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "speech/core/backends.h"
#include "speech/core/teardown.h"
#include "tests/speech/kit/fake_devices.h"
#include "tests/speech/kit/log_capture.h"

namespace {

using namespace transcribe;
using speech_test::ScopedFakeDevices;
using Names = std::vector<std::string>;

// Checks how a request and an optional device handle become a list of backends with one primary,
// and how devices are named, described and released. The first tests use the devices ggml really
// lists; the later ones put ScopedFakeDevices in their place, so that GPU, Metal and accelerator
// cases run on a machine without them. Most selection rules sit in the table of selection_cases,
// which SelectionLists walks row by row, comparing status, backend order, primary and log text.
// LogCapture collects the messages, since they are what tells a skipped device from one that was
// never there.
TEST(BackendKindTest, NamesAndDeviceKinds) {
  const std::pair<int32_t, const char*> names[] = {
      {1, "cpu"},   {2, "metal"}, {3, "vulkan"},  {4, "cuda"},    {5, "rocm"},    {6, "sycl"},
      {7, "accel"}, {8, "gpu"},   {0, "unknown"}, {9, "unknown"}, {-1, "unknown"}};
  for (const auto& [kind, name] : names) EXPECT_STREQ(backend_kind_name(kind), name) << kind;

  struct Case {
    int type;
    const char* registry;
    int32_t kind;
  };
  // The device type is looked at along with the registry name: type 0 is the CPU and type 3 an
  // accelerator, while for the GPU types 1 and 2 the name picks the kind. Both "MTL" and "Metal"
  // give 2. A GPU whose registry is unknown or null still counts as a plain gpu, 8, but type 4
  // gives unknown, 0.
  const Case cases[] = {{0, "CPU", 1},    {3, "BLAS", 7},  {1, "MTL", 2},  {2, "Metal", 2},
                        {1, "Vulkan", 3}, {1, "CUDA", 4},  {1, "ROCm", 5}, {1, "SYCL", 6},
                        {1, "OpenCL", 8}, {1, nullptr, 8}, {4, "Meta", 0}};
  for (const Case& c : cases) EXPECT_EQ(backend_kind_of_device(c.type, c.registry), c.kind) << c.registry;
}

TEST(RealDevicesTest, TheCpuDeviceIsListedAndDescribed) {
  ASSERT_GE(transcribe_device_count(), 1);
  EXPECT_EQ(transcribe_device_get(-1), nullptr);
  EXPECT_EQ(transcribe_device_get(transcribe_device_count()), nullptr);
  // The test relies on the CPU being the first device listed. Indexes run from 0 to the count
  // minus one, and those just outside on either side gave null above.
  transcribe_device cpu = transcribe_device_get(0);
  ASSERT_NE(cpu, nullptr);
  transcribe_device_info info;
  transcribe_device_info_init(&info);
  ASSERT_EQ(transcribe_device_get_info(cpu, &info), TRANSCRIBE_OK);
  EXPECT_STREQ(info.backend, "cpu");
  EXPECT_EQ(info.type, TRANSCRIBE_DEVICE_CPU);
  EXPECT_STRNE(info.name, "");
  // The caller states the size of its own record, and one too small to be filled is refused
  // instead of written past its end.
  info.struct_size = 31;
  EXPECT_EQ(transcribe_device_get_info(cpu, &info), TRANSCRIBE_ERR_STRUCT_SIZE);
  EXPECT_EQ(transcribe_device_get_info(cpu, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Restores the size spoiled above, so that the refusals below come from the handle and not from
  // the record.
  transcribe_device_info_init(&info);
  EXPECT_EQ(transcribe_device_get_info(nullptr, &info), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // A handle that is not null but matches no listed device must be refused as well. There is only
  // an int behind this one, so its contents mean nothing as a device.
  int not_a_device = 0;
  EXPECT_EQ(transcribe_device_get_info(reinterpret_cast<transcribe_device>(&not_a_device), &info),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(RealDevicesTest, SelectionOnTheCpu) {
  speech_test::LogCapture log;
  // Expects the CPU as primary for the automatic request too, so it holds only where ggml lists no
  // usable GPU.
  for (int32_t request : {TRANSCRIBE_BACKEND_AUTO, TRANSCRIBE_BACKEND_CPU, TRANSCRIBE_BACKEND_CPU_ACCEL}) {
    BackendSelection sel;
    ASSERT_EQ(select_backends(request, nullptr, "fam", &sel), TRANSCRIBE_OK) << request;
    EXPECT_EQ(sel.primary_kind, TRANSCRIBE_BACKEND_KIND_CPU);
    ASSERT_FALSE(sel.backends.empty());
    // A CPU primary closes the list; accelerators, if there are some, come before it.
    EXPECT_EQ(sel.backends.back(), sel.primary);
    EXPECT_EQ(sel.request, request);
  }
  BackendSelection sel;
  EXPECT_EQ(select_backends(TRANSCRIBE_BACKEND_METAL, nullptr, "fam", &sel), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(sel.backends.empty());
  EXPECT_TRUE(log.contains("fam: metal backend requested but not available", TRANSCRIBE_LOG_ERROR));

  transcribe_device cpu = transcribe_device_get(0);
  // The device and the request must agree: a chosen device does not override a request for another
  // kind. With the matching CPU request below, the same handle is accepted.
  EXPECT_EQ(select_backends(TRANSCRIBE_BACKEND_VULKAN, cpu, "fam", &sel), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("fam: selected cpu device does not match requested vulkan backend"));
  ASSERT_EQ(select_backends(TRANSCRIBE_BACKEND_CPU, cpu, "fam", &sel), TRANSCRIBE_OK);
  EXPECT_EQ(sel.primary_device, reinterpret_cast<DeviceHandle>(cpu));
  EXPECT_EQ(sel.backends.size(), 1u);
  EXPECT_TRUE(log.contains("fam: using selected cpu device: "));
}

// One row of the selection table: the devices on offer, what is asked for, and what must come out.
// Requests and kinds are numbered differently: request 4 is the CPU with accelerators and request
// 5 is cuda, while kind 4 is cuda. The kind is compared only when success is expected, and an
// empty message means that the log is not looked at.
struct SelectionCase {
  const char* name;
  std::vector<speech_test::FakeDevice> devices;
  int32_t request;
  int device_index;  // -1: no device
  transcribe_status expected;
  Names backends;  // names of the devices behind the list, in order
  int32_t primary_kind;
  const char* message;
};

// Rows with device index -1 let the request choose; the others pass the handle of the device at
// that place in their own list, counted from 0. In the automatic case with all three sorts of
// device, the GPU comes first, then the accelerator, then the CPU, whatever the order of listing.
std::vector<SelectionCase> selection_cases() {
  using namespace speech_test;
  return {
      {"auto without a gpu", {fake_cpu()}, 0, -1, TRANSCRIBE_OK, {"CPU"}, 1, ""},
      {"auto with gpu and accelerator",
       {fake_cpu(), fake_accel(), fake_gpu()},
       0,
       -1,
       TRANSCRIBE_OK,
       {"Fake GPU", "Fake BLAS", "CPU"},
       3,
       "fam: using vulkan backend: Fake GPU"},
      {"auto prefers discrete over integrated",
       {fake_cpu(),
        [] {
          // fake_gpu makes a discrete device, and type 2 turns it into an integrated one. It is
          // listed ahead of dGPU, so taking the first GPU found would fail this row.
          auto d = fake_gpu("iGPU");
          d.type = 2;
          return d;
        }(),
        fake_gpu("dGPU")},
       0,
       -1,
       TRANSCRIBE_OK,
       {"dGPU", "CPU"},
       3,
       "fam: using vulkan backend: dGPU"},
      {"cpu strict",
       {fake_cpu(), fake_accel(), fake_gpu()},
       1,
       -1,
       TRANSCRIBE_OK,
       {"CPU"},
       1,
       "fam: using cpu backend (strict)"},
      {"cpu with accel",
       {fake_cpu(), fake_accel(), fake_gpu()},
       4,
       -1,
       TRANSCRIBE_OK,
       {"Fake BLAS", "CPU"},
       1,
       "fam: using cpu backend (with accel)"},
      {"vulkan requested", {fake_cpu(), fake_gpu()}, 3, -1, TRANSCRIBE_OK, {"Fake GPU", "CPU"}, 3, ""},
      {"cuda requested but only vulkan",
       {fake_cpu(), fake_gpu()},
       5,
       -1,
       TRANSCRIBE_ERR_BACKEND,
       {},
       0,
       "fam: cuda backend requested but not available"},
      {"gpu device chosen",
       {fake_cpu(), fake_accel(), fake_gpu()},
       0,
       2,
       TRANSCRIBE_OK,
       {"Fake GPU", "Fake BLAS", "CPU"},
       3,
       "fam: using selected vulkan device: Fake GPU"},
      {"cpu device with accel request",
       {fake_cpu(), fake_accel()},
       4,
       0,
       TRANSCRIBE_OK,
       {"Fake BLAS", "CPU"},
       1,
       ""},
      {"cpu device with metal request",
       {fake_cpu(), fake_metal()},
       2,
       0,
       TRANSCRIBE_ERR_INVALID_ARGUMENT,
       {},
       0,
       "fam: selected cpu device does not match requested metal backend"},
      {"metal device with cpu request",
       {fake_cpu(), fake_metal()},
       1,
       1,
       TRANSCRIBE_ERR_INVALID_ARGUMENT,
       {},
       0,
       "fam: selected metal device does not match requested cpu backend"},
      {"accelerator as primary",
       {fake_cpu(), fake_accel()},
       0,
       1,
       TRANSCRIBE_ERR_INVALID_ARGUMENT,
       {},
       0,
       "fam: accelerator device Fake BLAS cannot be a model primary"},
      {"device init fails",
       {fake_cpu(),
        [] {
          // A device chosen by hand that fails to start is an error, with no fall back to the CPU:
          // the caller asked for this one.
          auto d = fake_gpu();
          d.init_fails = true;
          return d;
        }()},
       0,
       1,
       TRANSCRIBE_ERR_BACKEND,
       {},
       0,
       "fam: failed to initialize selected device Fake GPU"},
      {"throwing gpu is skipped in auto",
       {fake_cpu(),
        [] {
          // Here nothing was chosen by hand, so a GPU that throws on start is passed over with a
          // message and the CPU becomes the primary.
          auto d = fake_gpu();
          d.init_throws = true;
          return d;
        }()},
       0,
       -1,
       TRANSCRIBE_OK,
       {"CPU"},
       1,
       "fam: device \"Fake GPU\" init threw: fake device init failure - skipping it"},
      {"old metal skipped in auto",
       {fake_cpu(), fake_metal("Apple A13", false)},
       0,
       -1,
       TRANSCRIBE_OK,
       {"CPU"},
       1,
       "fam: skipping Metal device \"Apple A13\": no simdgroup matrix multiply (pre-Apple7 GPU)"},
      {"old metal kept when asked for",
       {fake_cpu(), fake_metal("Apple A13", false)},
       2,
       -1,
       TRANSCRIBE_OK,
       {"Apple A13", "CPU"},
       2,
       "fam: Metal device \"Apple A13\" has no simdgroup matrix multiply"},
      {"old metal chosen as device",
       {fake_cpu(), fake_metal("Apple A13", false)},
       0,
       1,
       TRANSCRIBE_OK,
       {"Apple A13", "CPU"},
       2,
       "has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be"},
      {"metal auto",
       {fake_cpu(), fake_metal()},
       0,
       -1,
       TRANSCRIBE_OK,
       {"Apple M1", "CPU"},
       2,
       "fam: using metal backend: Apple M1"},
      {"invalid request with device",
       {fake_cpu()},
       9,
       0,
       TRANSCRIBE_ERR_INVALID_ARGUMENT,
       {},
       0,
       "fam: invalid transcribe_backend_request value 9"},
  };
}

TEST(FakeDevicesTest, SelectionLists) {
  for (const SelectionCase& c : selection_cases()) {
    // Declared before the selection, so the fake devices outlive the backends that the selection
    // holds: locals are destroyed in reverse order.
    ScopedFakeDevices fake(c.devices);
    speech_test::LogCapture log;
    BackendSelection sel;
    transcribe_device device =
        c.device_index >= 0 ? reinterpret_cast<transcribe_device>(fake.registry().handle(c.device_index))
                            : nullptr;
    EXPECT_EQ(select_backends(c.request, device, "fam", &sel), c.expected) << c.name;
    // Compared for failing rows too, where the expected list is empty: an error must not leave
    // backends behind.
    EXPECT_EQ(fake.registry().names_of(sel.backends), c.backends) << c.name;
    if (c.expected == TRANSCRIBE_OK) {
      EXPECT_EQ(sel.primary_kind, c.primary_kind) << c.name;
      // Where the primary sits depends on its kind: last for the CPU, first for a GPU.
      EXPECT_EQ(sel.primary_kind == TRANSCRIBE_BACKEND_KIND_CPU ? sel.backends.back() : sel.backends.front(),
                sel.primary)
          << c.name;
    }
    if (c.message[0] != '\0') {
      EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << c.message;
    }
  }
}

// The same three devices serve both requests, so the difference in order comes from the request
// alone: 0 puts the GPU in front, 4 leaves the GPU out and puts the CPU at the end.
TEST(FakeDevicesTest, PrimaryIsFirstForGpusAndLastForTheCpu) {
  using namespace speech_test;
  ScopedFakeDevices fake({fake_cpu(), fake_accel(), fake_gpu()});
  BackendSelection gpu;
  ASSERT_EQ(select_backends(0, nullptr, "fam", &gpu), TRANSCRIBE_OK);
  EXPECT_EQ(gpu.backends.front(), gpu.primary);
  BackendSelection cpu;
  ASSERT_EQ(select_backends(4, nullptr, "fam", &cpu), TRANSCRIBE_OK);
  EXPECT_EQ(cpu.backends.back(), cpu.primary);
}

TEST(FakeDevicesTest, UnregisteredDeviceIsRefused) {
  using namespace speech_test;
  ScopedFakeDevices fake({fake_cpu(), fake_gpu()});
  speech_test::LogCapture log;
  BackendSelection sel;
  // The foreign handle comes from the fake registry but is not among its listed devices. Selection
  // and the info call must both refuse it, each on its own check.
  EXPECT_EQ(
      select_backends(0, reinterpret_cast<transcribe_device>(fake.registry().foreign_handle()), "fam", &sel),
      TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("fam: device handle is not registered with this runtime"));
  transcribe_device_info info;
  transcribe_device_info_init(&info);
  EXPECT_EQ(transcribe_device_get_info(reinterpret_cast<transcribe_device>(fake.registry().foreign_handle()),
                                       &info),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(FakeDevicesTest, CpuFailureIsABackendError) {
  using namespace speech_test;
  ScopedFakeDevices fake({fake_cpu(), fake_gpu()});
  // Lists led by a GPU end with the CPU backend as well, so a CPU that cannot start fails the
  // whole selection although the GPU is fine.
  fake.registry().cpu_init_fails = true;
  speech_test::LogCapture log;
  BackendSelection sel;
  EXPECT_EQ(select_backends(0, nullptr, "fam", &sel), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(sel.backends.empty());  // the GPU backend was released again
  EXPECT_TRUE(log.contains("fam: failed to initialize CPU backend"));
}

TEST(FakeDevicesTest, SwitchesNameDevices) {
  using namespace speech_test;
  ScopedFakeDevices fake({fake_cpu(), fake_metal("Apple M2"), fake_gpu()});
  speech_test::LogCapture log;
  ::setenv("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", "*", 1);
  BackendSelection sel;
  // The value "*" makes the switch hold for whichever Metal device there is. Apple M2 is listed
  // before the GPU, yet the automatic request passes it over; the explicit Metal request below
  // still gets it.
  ASSERT_EQ(select_backends(0, nullptr, "fam", &sel), TRANSCRIBE_OK);
  EXPECT_EQ(fake.registry().names_of(sel.backends), (Names{"Fake GPU", "CPU"}));
  ASSERT_EQ(select_backends(2, nullptr, "fam", &sel), TRANSCRIBE_OK);
  EXPECT_EQ(fake.registry().names_of(sel.backends), (Names{"Apple M2", "CPU"}));
  ::unsetenv("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM");

  ::setenv("TRANSCRIBE_TEST_DEV_INIT_THROW", "Fake", 1);
  // The value "Fake" is only a part of the name "Fake GPU" and is enough to hit it. As Vulkan was
  // asked for by name, the throw ends in an error and not in a CPU selection.
  ASSERT_EQ(select_backends(3, nullptr, "fam", &sel), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(
      log.contains("fam: device \"Fake GPU\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection"));
  ::unsetenv("TRANSCRIBE_TEST_DEV_INIT_THROW");
}

TEST(FakeDevicesTest, DeviceListAndInfo) {
  using namespace speech_test;
  // With neither name nor description set, this device shows what the info call falls back to: the
  // kind name stands in for the name, while the description stays empty.
  FakeDevice unnamed = fake_gpu("");
  unnamed.description = "";
  ScopedFakeDevices fake({fake_cpu(), fake_gpu(), unnamed, fake_accel()});
  ASSERT_EQ(transcribe_device_count(), 4);
  transcribe_device_info info;
  transcribe_device_info_init(&info);
  ASSERT_EQ(transcribe_device_get_info(transcribe_device_get(1), &info), TRANSCRIBE_OK);
  EXPECT_STREQ(info.name, "Fake GPU");
  EXPECT_STREQ(info.description, "Fake discrete GPU");
  EXPECT_STREQ(info.backend, "vulkan");
  EXPECT_STREQ(info.device_id, "0000:01:00.0");
  // 8 shifted left by 30 is 8 GiB, or 8589934592 bytes; the ull suffix keeps the shift from
  // overflowing an int.
  EXPECT_EQ(info.memory_total, 8ull << 30);
  EXPECT_EQ(info.type, TRANSCRIBE_DEVICE_GPU);
  ASSERT_EQ(transcribe_device_get_info(transcribe_device_get(2), &info), TRANSCRIBE_OK);
  EXPECT_STREQ(info.name, "vulkan");  // no name anywhere: the kind name
  EXPECT_STREQ(info.description, "");
  ASSERT_EQ(transcribe_device_get_info(transcribe_device_get(3), &info), TRANSCRIBE_OK);
  EXPECT_STREQ(info.backend, "accel");
  EXPECT_EQ(info.type, TRANSCRIBE_DEVICE_ACCEL);
  // A device without an id reports null, not an empty string, so callers must check before reading
  // it.
  EXPECT_EQ(info.device_id, nullptr);
}

TEST(TeardownTest, FreesAreContained) {
  speech_test::LogCapture log;
  safe_backend_free(nullptr);
  safe_backend_buffer_free(nullptr);
  safe_sched_free(nullptr);
  ::setenv("TRANSCRIBE_TEST_TEARDOWN_THROW", "1", 1);
  // The variable makes the release throw. The exception must stop inside safe_backend_free and
  // turn into a warning, because teardown often runs in destructors, where an escaping exception
  // would end the process.
  safe_backend_free(ggml_backend_cpu_init());
  ::unsetenv("TRANSCRIBE_TEST_TEARDOWN_THROW");
  EXPECT_TRUE(
      log.contains("ggml_backend_free threw during teardown (contained; resource may leak): "
                   "TRANSCRIBE_TEST_TEARDOWN_THROW fault "
                   "injection",
                   TRANSCRIBE_LOG_WARN));
  // Both pointers are null, as after a setup that stopped before making either; the call must
  // accept that.
  ggml_backend_sched* sched = nullptr;
  ggml_context* ctx = nullptr;
  free_sched_and_ctx(&sched, &ctx);
}

}  // namespace
