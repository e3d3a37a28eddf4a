// Where a speech-library model runs: the device a headless index names, the GPU a stored
// identity names, and a load whose stored GPU has gone.

#include "src/managers/transcription/device_selection.h"

#include <gtest/gtest.h>

#include "src/managers/transcription/backend_init.h"
#include "src/speech_binding/transcribe_binding.h"
#include "tests/speech/models/whisper/whisper_fixture.h"
#include "tests/src/managers/history/log_capture.h"
#include "tests/src/managers/transcription/transcription_test_env.h"

namespace parlen::testing {
namespace {

// Leaves the description at its default, so a record built here has a label only through its name
// until a test fills the description in.
DeviceInfo device(int32_t index, std::string backend, std::string name, std::optional<std::string> id,
                  DeviceType type) {
  DeviceInfo d;
  d.index = index;
  d.backend = std::move(backend);
  d.name = std::move(name);
  d.device_id = std::move(id);
  d.type = type;
  return d;
}

// Each index equals the entry's position, so an expected index can be read straight off this list.
// The entries differ in what identity and hosting turn on: the first GPU has an id and a name with
// quotes in it, the integrated one has no id, and the last two are of kinds that are refused as
// hosts.
const std::vector<DeviceInfo> kDevices = {
    device(0, "CPU", "CPU", std::nullopt, DeviceType::Cpu),
    device(1, "Vulkan", "Radeon \"Pro\" W7600", "0000:03:00.0", DeviceType::Gpu),
    device(2, "Vulkan", "Intel UHD", std::nullopt, DeviceType::IntegratedGpu),
    device(3, "BLAS", "BLAS", std::nullopt, DeviceType::Accelerator),
    device(4, "RPC", "rpc0", std::nullopt, DeviceType::Other),
};

TEST(DeviceIdentity, NamesTheBackendAndTheIdOrElseTheName) {
  // The identity is JSON text of three strings: backend, the word id or name, then the value. An
  // id wins even though this device also has a name.
  EXPECT_EQ(device_identity(kDevices[1]), R"(["Vulkan","id","0000:03:00.0"])");
  EXPECT_EQ(device_identity(kDevices[2]), R"(["Vulkan","name","Intel UHD"])");
  DeviceInfo quoted = kDevices[2];
  // Quotes inside a name have to come out escaped, or the identity would no longer be a valid JSON
  // array.
  quoted.name = "GPU \"A\"";
  EXPECT_EQ(device_identity(quoted), R"(["Vulkan","name","GPU \"A\""])");
  // The label, unlike the identity, prefers the description and falls back to the name while there
  // is none.
  DeviceInfo described = kDevices[2];
  EXPECT_EQ(device_label(described), "Intel UHD");
  described.description = "Intel(R) UHD Graphics 770";
  EXPECT_EQ(device_label(described), "Intel(R) UHD Graphics 770");
}

TEST(ComputeDeviceIndex, TakesDevicesThatCanHostAModelOnly) {
  struct Case {
    uint64_t index;
    std::string expected;  // the device's name, or the error
  };
  // A refusal names the backend and not the device: index 4 gives RPC, though the device is called
  // rpc0. Index 5 is one past the end and gets a different error from a device of the wrong kind.
  const Case cases[] = {
      {0, "CPU"},
      {1, "Radeon \"Pro\" W7600"},
      {2, "Intel UHD"},
      {3, "Device index 3 (BLAS) cannot host a model"},
      {4, "Device index 4 (RPC) cannot host a model"},
      {5, "No compute device with index 5 (see --list-devices)"},
  };
  for (const Case& c : cases) {
    auto chosen = choose_compute_device(kDevices, c.index);
    EXPECT_EQ(chosen.ok() ? chosen.value().name : chosen.error(), c.expected) << c.index;
  }
}

// This machine's own devices, as the headless --device-index sees them.
TEST(ComputeDeviceIndex, EveryListedDeviceOfThisMachineIsTakenOrRefusedByItsKind) {
  init_speech_library_backends();
  const std::vector<DeviceInfo> listed = list_transcribe_devices();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(listed.empty());
  for (const DeviceInfo& d : listed) {
    ASSERT_TRUE(d.index);
    // This overload is given no list, so it has to look the devices up itself and agree with the
    // listing taken above.
    auto chosen = choose_compute_device(static_cast<uint64_t>(*d.index));
    const bool hosts =
        d.type == DeviceType::Cpu || d.type == DeviceType::Gpu || d.type == DeviceType::IntegratedGpu;
    if (hosts) {
      ASSERT_TRUE(chosen.ok()) << chosen.error();
      EXPECT_EQ(chosen.value().name, d.name);
    } else {
      ASSERT_FALSE(chosen.ok());
      EXPECT_EQ(chosen.error(), fmt::format("Device index {} ({}) cannot host a model", *d.index, d.backend));
    }
  }
}

TEST(StoredGpu, IsFoundByItsIdentityAmongTheGpusOnly) {
  struct Case {
    const char* name;
    TranscribeAcceleratorSetting setting;
    std::optional<std::string> stored;
    // Empty both when a stored device is missing and when no lookup is wanted; the warned field
    // tells the two apart.
    std::optional<int32_t> found;  // list index
    bool warned;
  };
  using enum TranscribeAcceleratorSetting;
  // An identity matches in the form the device itself would give. The Radeon has an id, so a
  // stored text with its correct name still finds nothing and warns. A missing value is silent,
  // while an empty text counts as a stored device that is gone. Under the Cpu and Auto settings
  // even a matching identity is passed over without a warning.
  const Case cases[] = {
      // A device id outlives a renamed driver; a device without one is known by its name.
      {"by id", Gpu, R"(["Vulkan","id","0000:03:00.0"])", 1, false},
      {"by name", Gpu, R"(["Vulkan","name","Intel UHD"])", 2, false},
      {"id given by name", Gpu, R"(["Vulkan","name","Radeon \"Pro\" W7600"])", std::nullopt, true},
      {"other backend", Gpu, R"(["CUDA","id","0000:03:00.0"])", std::nullopt, true},
      {"not a GPU", Gpu, R"(["CPU","name","CPU"])", std::nullopt, true},
      {"accelerator", Gpu, R"(["BLAS","name","BLAS"])", std::nullopt, true},
      {"empty text", Gpu, "", std::nullopt, true},
      {"nothing stored", Gpu, std::nullopt, std::nullopt, false},
      {"cpu setting", Cpu, R"(["Vulkan","id","0000:03:00.0"])", std::nullopt, false},
      {"auto setting", Auto, R"(["Vulkan","id","0000:03:00.0"])", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps one case's warning from counting in the next.
    LogCapture log;
    auto found = resolve_stored_gpu_device(kDevices, c.setting, c.stored);
    // The index is itself optional, so a missing device and a device without an index would both
    // compare as empty here.
    EXPECT_EQ(found ? found->index : std::nullopt, c.found);
    EXPECT_EQ(log.has({"WARN", "Stored transcribe GPU device '" + c.stored.value_or("") +
                                   "' is no longer available; using automatic device selection"}),
              c.warned);
  }
}

// A load with the GPU setting whose stored device this machine does not have: a warning, and
// the model loads on the automatic choice.
class StoredGpuLoad : public TranscriptionTestEnv {};

TEST_F(StoredGpuLoad, AGoneDeviceLoadsOnTheAutomaticChoiceAfterAWarning) {
  init_speech_library_backends();
  ASSERT_TRUE(whisper_test::write_gguf(whisper_test::smallest_english_whisper(),
                                       (models() / "tiny-whisper.gguf").string()));
  // A well-formed identity whose backend matches no device, so the lookup fails by absence and not
  // by malformed text.
  const std::string gone = R"(["NoSuchBackend","id","gone"])";
  struct Case {
    TranscribeAcceleratorSetting setting;
    std::optional<std::string> stored;
    bool warned;
  };
  for (const Case& c : {Case{TranscribeAcceleratorSetting::Gpu, gone, true},
                        Case{TranscribeAcceleratorSetting::Gpu, std::nullopt, false},
                        Case{TranscribeAcceleratorSetting::Cpu, gone, false}}) {
    // The settings are stored before the managers are built, so the load below runs under this
    // case's choice.
    set_settings([&](AppSettings& s) {
      s.transcribe_accelerator = c.setting;
      s.transcribe_gpu_device = c.stored;
    });
    auto created = ModelManager::create(*app_);
    ASSERT_TRUE(created.ok()) << created.error();
    models_ = created.value();
    manager_ = TranscriptionManager::create(*app_, models_);
    // Capture starts after the managers exist, so a warning found below comes from the load
    // itself.
    LogCapture log;
    const Status loaded = manager_->load_model("tiny-whisper");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_TRUE(manager_->has_engine());
    EXPECT_EQ(log.has({"WARN", "Stored transcribe GPU device '" + gone + "' is no longer available"}),
              c.warned);
    // The manager is dropped before the next pass changes the settings and replaces the model
    // registry.
    manager_.reset();
  }
}

}  // namespace
}  // namespace parlen::testing
