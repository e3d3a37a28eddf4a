// The invoke dispatch against the protocol's command table: exact replies and refusal texts.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/fake/opener/fake_opener.h"
#include "platform/power/power_supply.h"
#include "src/app/in_memory_app_handle.h"
#include "src/lib/invoke/dispatch_commands.h"
#include "src/managers/model/model_manager.h"
#include "src/portable/app_dirs.h"
#include "src/portable/portable.h"
#include "tests/src/lib/commands/call_command.h"
#include "tests/support/env_override.h"
#include "tests/support/file_text.h"
#include "tests/support/scratch_dir.h"

namespace parlen {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing_commands::Answer;
using testing_commands::send_command;

// Builds a new app handle and a new dispatch for each test, so a handler replaced through
// set_handler stays within its test.
class Dispatch : public ::testing::Test {
 protected:
  // Dispatches one call and waits for its answer (async commands answer from their task).
  std::optional<Answer> call(const std::string& name, InvokeBody body) {
    // No future comes back for a name the dispatch does not know; call() passes that on as
    // nullopt, distinct from an answer with ok == false. For a known name get() blocks until the
    // reply is there, so a test can read what the handler wrote as soon as call() returns.
    auto answer = send_command(*dispatch_, app_, name, std::move(body));
    if (!answer) return std::nullopt;
    return answer->get();
  }

  // call() reads this pointer at each use, so a test may put another handle here before its first
  // call.
  std::shared_ptr<InMemoryAppHandle> app_ = std::make_shared<InMemoryAppHandle>(InMemoryAppHandle::Options{});
  std::shared_ptr<InvokeDispatch> dispatch_ = build_invoke_dispatch();
};

TEST_F(Dispatch, TheTableHoldsTheWholeProtocol) {
  // An exact count: adding or removing a command has to change this number too.
  EXPECT_EQ(dispatch_->table().size(), 126u);
}

TEST_F(Dispatch, NamesMatchExactlyOrNotAtAll) {
  // Covers a different case, a missing letter, a trailing space, an empty name and a plugin's
  // name, so neither trimming nor prefix matching may creep into the lookup.
  for (const char* name : {"Is_laptop", "is_lapto", "is_laptop ", "", "plugin:os|locale"})
    EXPECT_FALSE(call(name, json::object())) << name;
  // An unknown name gets no answer to compare, so its text is checked at the function that words
  // it.
  EXPECT_EQ(command_not_found_text("Is_laptop"), "Command Is_laptop not found");
}

// `body` is JSON text, parsed just before the call; `error` is the complete answer, compared for
// equality and not searched for a part.
struct RefusalCase {
  const char* command;
  const char* body;
  const char* error;
};

TEST_F(Dispatch, RefusedArgumentsAnswerTheReadersText) {
  // Neighbouring string literals join into one, so the line breaks inside a message mean nothing.
  // Several bodies sit just past a limit: 0 and 6 around the levels 1-5, 70000 above the u16
  // maximum of 65535, and 9223372036854775808, one more than an i64 holds.
  const RefusalCase cases[] = {
      {"change_hold_threshold_ms_setting", R"({"ms": -5})",
       "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid value: integer `-5`, "
       "expected u64"},
      {"change_hold_threshold_ms_setting", R"({"ms": 1.5})",
       "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid type: floating point "
       "`1.5`, expected "
       "u64"},
      {"change_hold_threshold_ms_setting", R"({})",
       "invalid args `ms` for command `change_hold_threshold_ms_setting`: command "
       "change_hold_threshold_ms_setting "
       "missing required key ms"},
      {"change_audio_feedback_setting", R"({"enabled": null})",
       "invalid args `enabled` for command `change_audio_feedback_setting`: invalid type: null, expected a "
       "boolean"},
      {"change_external_script_path_setting", R"({"path": 3})",
       "invalid args `path` for command `change_external_script_path_setting`: invalid type: integer `3`, "
       "expected a "
       "string"},
      {"change_transcribe_gpu_device", R"({"device": 1})",
       "invalid args `device` for command `change_transcribe_gpu_device`: invalid type: integer `1`, "
       "expected a "
       "string"},
      {"set_log_level", R"({"level": 0})",
       "invalid args `level` for command `set_log_level`: invalid value: integer `0`, expected 1-5"},
      {"set_log_level", R"({"level": 6})",
       "invalid args `level` for command `set_log_level`: invalid value: integer `6`, expected 1-5"},
      {"set_log_level", R"({"level": "loud"})",
       "invalid args `level` for command `set_log_level`: unknown variant `loud`, expected one of `trace`, "
       "`debug`, "
       "`info`, `warn`, `error`"},
      {"set_log_level", R"({"level": -1})",
       "invalid args `level` for command `set_log_level`: invalid type: integer `-1`, expected a string or "
       "integer "
       "representing log level"},
      {"set_model_unload_timeout", R"({"timeout": "min_2"})",
       "invalid args `timeout` for command `set_model_unload_timeout`: unknown variant `min_2`, expected one "
       "of "
       "`never`, `immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, `sec15`"},
      {"change_vad_backend_setting", R"({"backend": "webrtc"})",
       "invalid args `backend` for command `change_vad_backend_setting`: unknown variant `webrtc`, expected "
       "`silero` "
       "or `builtin`"},
      {"change_vad_backend_setting", R"({"backend": 1})",
       "invalid args `backend` for command `change_vad_backend_setting`: invalid type: integer `1`, expected "
       "string "
       "or map"},
      // Unlike the stored settings, a command refuses a map's non-null value before it looks at the name.
      {"change_vad_backend_setting", R"({"backend": {"webrtc": 1}})",
       "invalid args `backend` for command `change_vad_backend_setting`: invalid type: integer `1`, expected "
       "unit variant"},
      {"change_vad_backend_setting", R"({"backend": {"webrtc": null}})",
       "invalid args `backend` for command `change_vad_backend_setting`: unknown variant `webrtc`, expected "
       "`silero` or `builtin`"},
      {"change_vad_backend_setting", R"({"backend": {}})",
       "invalid args `backend` for command `change_vad_backend_setting`: invalid type: map, expected string "
       "or map"},
      {"change_vad_backend_setting", R"({"backend": {"silero": null, "builtin": null}})",
       "invalid args `backend` for command `change_vad_backend_setting`: invalid type: map, expected string "
       "or map"},
      {"set_selected_channel", R"({"channel": 70000})",
       "invalid args `channel` for command `set_selected_channel`: invalid value: integer `70000`, expected "
       "u16"},
      {"run_keyboard_diagnostic", R"({"durationSecs": "5"})",
       "invalid args `durationSecs` for command `run_keyboard_diagnostic`: invalid type: string \"5\", "
       "expected u32"},
      {"update_custom_words", R"({"words": "a"})",
       "invalid args `words` for command `update_custom_words`: invalid type: string \"a\", expected a "
       "sequence"},
      {"update_custom_words", R"({"words": ["a", true]})",
       "invalid args `words` for command `update_custom_words`: invalid type: boolean `true`, expected a "
       "string"},
      {"toggle_history_entry_saved", R"({"id": 9223372036854775808})",
       "invalid args `id` for command `toggle_history_entry_saved`: invalid value: integer "
       "`9223372036854775808`, "
       "expected i64"},
      {"change_binding", R"({"binding": "x"})",
       "invalid args `id` for command `change_binding`: command change_binding missing required key id"},
      {"get_model_info", R"([1, 2])",
       "invalid args `modelId` for command `get_model_info`: command get_model_info missing required key "
       "modelId"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, json::parse(c.body));
    // A missing answer ends the test here, as the lines below dereference it; a wrong text is
    // reported and the loop goes on to the next case.
    ASSERT_TRUE(answer) << c.command;
    EXPECT_FALSE(answer->ok) << c.command << " " << c.body;
    EXPECT_EQ(answer->value, c.error) << c.body;
  }
}

// Raw bytes have no keys to look up, so a command with an argument is refused at its first one,
// while a command without arguments does not look at the body.
TEST_F(Dispatch, ABytesBodyFailsTheFirstArgumentAndSparesCommandsWithout) {
  auto refused = call("change_theme_setting", std::vector<uint8_t>{1, 2});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value,
            "invalid args `theme` for command `change_theme_setting`: command change_theme_setting expected "
            "a value "
            "for key theme but the IPC call used a bytes payload");
  auto accepted = call("is_portable", std::vector<uint8_t>{1, 2});
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->ok);
}

// Puts a recording handler in place of the real one to see the arguments after conversion, as a
// handler receives them.
TEST_F(Dispatch, AcceptedArgumentsReachTheHandlerConverted) {
  json seen;
  // Capturing `seen` by reference works because call() waits for the reply before `seen` is read
  // or goes out of scope.
  dispatch_->table().set_handler("set_log_level", [&seen](CommandCall& call) -> CommandReply {
    seen = call.args;
    return ordered_json(nullptr);
  });
  // Three spellings must arrive as the same "warn": upper case, lower case, and 4, the fourth of
  // trace, debug, info, warn, error. The key "extra" is dropped, or the comparison with a one-key
  // object would fail.
  for (const char* body : {R"({"level": "WARN"})", R"({"level": "warn"})", R"({"level": 4, "extra": 1})"}) {
    auto answer = call("set_log_level", json::parse(body));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << body;
    EXPECT_EQ(seen, json({{"level", "warn"}})) << body;
  }
}

// A left-out optional argument reaches the handler as an explicit null, so a handler finds the key
// in all three cases and needs no check for its presence.
TEST_F(Dispatch, OptionalArgumentsMayBeNullOrLeftOut) {
  std::vector<json> seen;
  dispatch_->table().set_handler("change_external_script_path_setting",
                                 [&seen](CommandCall& call) -> CommandReply {
                                   seen.push_back(call.args);
                                   return ordered_json(nullptr);
                                 });
  for (const char* body : {R"({})", R"({"path": null})", R"({"path": "x"})"}) {
    auto answer = call("change_external_script_path_setting", json::parse(body));
    ASSERT_TRUE(answer && answer->ok) << body;
  }
  // The list also shows that the handler ran once per call and in the order sent.
  EXPECT_EQ(seen, (std::vector<json>{{{"path", nullptr}}, {{"path", nullptr}}, {{"path", "x"}}}));
}

// The name is in the table but no handler is installed for it. That is an answer with an error,
// unlike an unknown name, which gets no answer.
TEST_F(Dispatch, AnUninstalledCommandAnswersThatItIsNotAvailable) {
  auto answer = call("get_app_settings", json::object());
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "Command get_app_settings is not available in this build yet");
}

// Bad arguments of an async command are reported through the same future as a result, not by a
// missing answer.
TEST_F(Dispatch, AnAsyncCommandAnswersItsRefusalFromTheTask) {
  auto answer = call("get_history_entries", json::parse(R"({"cursor": "x"})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(
      answer->value,
      "invalid args `cursor` for command `get_history_entries`: invalid type: string \"x\", expected i64");
}

TEST_F(Dispatch, ModelLoadStatusWithoutAManagerSaysNothingIsLoaded) {
  auto answer = call("get_model_load_status", json::object());
  ASSERT_TRUE(answer && answer->ok);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(answer->value.dump(), R"({"is_loaded":false,"current_model":null})");
}

// Walks through three states of one app: no model manager, manager and opener present, and an
// opener that fails. The order matters, since each state is built on the one before.
TEST_F(Dispatch, OpenModelsFolderOpensTheFolderTheModelsAreFoundIn) {
  const auto data = std::filesystem::path(::testing::TempDir()) / "dispatch_models_folder";
  // The folder name is fixed, so leftovers of a run that ended early are cleared before the
  // manager looks inside.
  std::filesystem::remove_all(data);
  // Replaced before the first call, so that all the calls below see this data folder.
  app_ = std::make_shared<InMemoryAppHandle>(InMemoryAppHandle::Options{.data_dir = data});
  auto none = call("open_models_folder", json::object());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->ok);
  EXPECT_EQ(none->value, "Failed to get models folder: no model manager");

  auto models = ModelManager::create(*app_);
  ASSERT_TRUE(models.ok()) << models.error();
  app_->manage(*models);
  auto opener = std::make_shared<platform::opener::FakeOpener>();
  // The explicit type registers the fake under the Opener interface instead of its own class.
  app_->manage<platform::opener::Opener>(opener);
  auto opened = call("open_models_folder", json::object());
  ASSERT_TRUE(opened && opened->ok) << (opened ? opened->value.dump() : "no answer");
  // Equality with a one-element list checks the path and also that the folder was opened just
  // once.
  EXPECT_EQ(opener->opened(), std::vector<std::string>{(data / "models").string()});

  // From here on the fake refuses; its text must follow the command's own prefix in the answer.
  opener->fail_with("no file manager");
  auto failed = call("open_models_folder", json::object());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->value, "Failed to open models folder: no file manager");
  std::filesystem::remove_all(data);
}

// The machine's own answer: the battery check over the kernel's power-supply folder (whose
// cases are the power-supply test's).
TEST_F(Dispatch, IsLaptopAnswersWhetherThisMachineRunsOnABattery) {
  auto answer = call("is_laptop", json::object());
  ASSERT_TRUE(answer && answer->ok);
  // The expected value is worked out on the same machine, so the test holds on a laptop and on a
  // desktop alike.
  EXPECT_EQ(answer->value, ordered_json(platform::power::has_internal_battery("/sys/class/power_supply")));
}

// `folder` is what the command must hand to the opener, `failure` its whole answer once the opener
// fails with "no file manager".
struct FolderCase {
  const char* command;
  std::filesystem::path folder;
  const char* failure;
};

// Each folder command opens its folder with the opener; a folder that does not exist yet is
// opened all the same and not created.
void expect_folders_opened(const std::function<std::optional<Answer>(const std::string&)>& call,
                           platform::opener::FakeOpener& opener, const std::vector<FolderCase>& cases) {
  // Grows by one path per command and is compared with the opener's full record each time. After
  // the second command it holds the data and log folders in that order, so a repeated or
  // additional opening shows up at the command that caused it.
  std::vector<std::string> expected;
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.command);
    // Has to be read before the call; taken afterwards, it could not tell whether the command
    // created the folder.
    const bool existed = std::filesystem::exists(c.folder);
    auto answer = call(c.command);
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "no answer");
    EXPECT_EQ(answer->value, ordered_json(nullptr));
    expected.push_back(c.folder.string());
    EXPECT_EQ(opener.opened(), expected);
    EXPECT_EQ(std::filesystem::exists(c.folder), existed);
  }
  // The second pass comes last because the fake keeps failing once told to, and the first pass
  // needs it to succeed.
  opener.fail_with("no file manager");
  for (const FolderCase& c : cases) {
    auto answer = call(c.command);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, c.failure);
  }
}

// Shared by the installed and the portable test, so both check the same commands and texts and
// differ just in the folders. The failure texts must match what expect_folders_opened passes to
// fail_with.
std::vector<FolderCase> folder_cases(const std::filesystem::path& data, const std::filesystem::path& logs) {
  return {
      {"open_app_data_dir", data, "Failed to open app data directory: no file manager"},
      {"open_log_dir", logs, "Failed to open log directory: no file manager"},
      {"open_recordings_folder", data / "recordings", "Failed to open recordings folder: no file manager"}};
}

TEST_F(Dispatch, FolderCommandsOpenTheDataLogAndRecordingsFolders) {
  parlen_test::ScratchDir home("dispatch-folders");
  // Declared after `home`, so the variable is restored before the scratch folder goes. app_ was
  // built before this line; the commands therefore have to work out their folder when called, not
  // when the app handle was made.
  parlen_test::EnvOverride data_home("XDG_DATA_HOME", (home.path() / "share").string());
  const std::filesystem::path data = home.path() / "share" / std::string(kAppIdentifier);
  auto opener = std::make_shared<platform::opener::FakeOpener>();
  app_->manage<platform::opener::Opener>(opener);
  expect_folders_opened([this](const std::string& name) { return call(name, json::object()); }, *opener,
                        folder_cases(data, data / "logs"));
}

// Runs `program` with `args` in this environment; its exit status and what it wrote.
std::pair<int, std::string> run_program(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const std::filesystem::path& output) {
  // By convention argv[0] is the program itself. The pointers refer to the strings in `program`
  // and `args`, which stay alive through the call, and the null at the end tells execv where the
  // list stops.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // In the child, both output streams go to one file, so gtest's report and error messages land
  // together. _exit is reached when execv fails; it reports 127, as a shell does for a command it
  // cannot find, without running the exit handlers inherited from the test process.
  if (pid == 0) {
    FILE* out = std::fopen(output.c_str(), "w");
    if (out) {
      ::dup2(fileno(out), 1);
      ::dup2(fileno(out), 2);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The file is read after waitpid, when the child has written all it will. A child ended by a
  // signal has no exit code and gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, parlen_test::file_text(output)};
}

// Portable mode is decided once per process, from the marker beside the program: a copy of
// this test program beside a marker runs the folder commands.
TEST(DispatchPortable, FolderCommandsOpenTheFoldersBesideTheProgram) {
  parlen_test::ScratchDir install("dispatch-portable");
  const auto self = current_executable_path();
  ASSERT_TRUE(self);
  // The copy needs a folder of its own, because the marker counts for the program beside it; a
  // marker next to the real test binary would switch that one too.
  const std::filesystem::path copy = install.path() / self->filename();
  std::filesystem::copy_file(*self, copy);
  // The temporary stream closes at the end of this statement, so the marker is complete on disk
  // before the copy starts.
  std::ofstream(install.path() / std::string(kPortableMarkerName)) << kPortableMarkerMagic;
  // The inner test carries the DISABLED_ prefix to stay out of normal runs, so the copy needs the
  // flag that runs such tests as well as the filter that picks this one.
  const auto [status, output] =
      run_program(copy,
                  {"--gtest_also_run_disabled_tests",
                   "--gtest_filter=DispatchPortable.DISABLED_FolderCommandsInTheCopyBesideTheMarker"},
                  install.path() / "output.txt");
  EXPECT_EQ(status, 0) << output;
  // The status alone is not enough: gtest also exits with 0 when the filter matches nothing, as
  // after a rename. This line proves that one test ran.
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// Run only by the test above, in the copy.
TEST(DispatchPortable, DISABLED_FolderCommandsInTheCopyBesideTheMarker) {
  // Comes before anything that asks for a folder. The assert after it ends the test if the marker
  // was not recognised, before folder commands run against the user's own folders.
  init_portable_mode();
  ASSERT_TRUE(is_portable());
  // current_executable_path() names the copy here, so the expected folder lies in the scratch
  // install folder.
  const std::filesystem::path data =
      current_executable_path()->parent_path() / std::string(kPortableDataFolderName);
  auto app = std::make_shared<InMemoryAppHandle>(InMemoryAppHandle::Options{});
  auto opener = std::make_shared<platform::opener::FakeOpener>();
  app->manage<platform::opener::Opener>(opener);
  const auto dispatch = build_invoke_dispatch();
  // Does the work of the fixture's call(), which a plain TEST does not have.
  auto call = [&](const std::string& name) -> std::optional<Answer> {
    auto answer = send_command(*dispatch, app, name, json::object());
    if (!answer) return std::nullopt;
    return answer->get();
  };
  EXPECT_EQ(call("is_portable")->value, true);
  expect_folders_opened(call, *opener, folder_cases(data, data / "logs"));
}

// The page bridge may drop the dispatch while a task still runs (the window closes mid-call):
// the task must keep what it reads of its command. The handler waits until the dispatch is
// gone, then reads its own capture and the command name the call points into.
TEST(DispatchTask, OutlivesTheDispatchThatStartedIt) {
  auto app = std::make_shared<InMemoryAppHandle>(InMemoryAppHandle::Options{});
  // Whether the task starts before or after the dispatch is dropped depends on scheduling, so one
  // round could miss the bad order; twenty give both a chance.
  for (int round = 0; round < 20; ++round) {
    // Count 1 keeps the handler waiting until the test counts down. Test and handler share
    // ownership, so the latch itself does not depend on the dispatch.
    auto dropped = std::make_shared<std::latch>(1);
    CommandTable table;
    // The length matters: a short string is stored inside the string object, while a long one has
    // its characters on the heap, so this name also covers a command view whose heap storage went
    // away with the table.
    table.add({.name = "slow_echo_of_a_name_longer_than_the_small_string_buffer",
               .runs = CommandRuns::Async,
               .args = {{"text", WireType::Text}},
               .handler = [dropped](CommandCall& call) -> CommandReply {
                 // Everything below this wait runs after the dispatch is gone: the command name,
                 // the arguments and the captured latch are all read late on purpose.
                 dropped->wait();
                 return ordered_json{{"command", std::string(call.command)},
                                     {"text", call.args.at("text")},
                                     {"waited", dropped->try_wait()}};
               }});
    // Held by pointer so that the test can destroy it at a chosen moment; send_command is given a
    // reference and not a share in it.
    auto dispatch = std::make_shared<InvokeDispatch>(std::move(table));
    auto answered = send_command(*dispatch, app, "slow_echo_of_a_name_longer_than_the_small_string_buffer",
                                 json{{"text", "hi"}});
    ASSERT_TRUE(answered);
    // Must come before count_down, or the handler could finish while the dispatch still exists and
    // nothing would be tested. It must also return while the handler waits: a destructor that
    // joined its tasks would hang here, since the latch opens one line later.
    dispatch.reset();
    dropped->count_down();
    Answer answer = answered->get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(
        answer.value.dump(),
        R"({"command":"slow_echo_of_a_name_longer_than_the_small_string_buffer","text":"hi","waited":true})");
  }
}

// A handler that throws fails its own call with the dispatch's text, in place and as a task
// on either pool; the process and the next call go on.
TEST(DispatchContainment, AThrowingHandlerFailsItsCallOnly) {
  auto app = std::make_shared<InMemoryAppHandle>(InMemoryAppHandle::Options{});
  CommandTable table;
  // The names end in the enumerator's number, and the loop below spells them as 0, 1 and 2.
  // Renumbering CommandRuns would make those lookups fail.
  for (auto runs : {CommandRuns::Sync, CommandRuns::Async, CommandRuns::Blocking}) {
    const std::string name = "throwing_command_" + std::to_string(static_cast<int>(runs));
    table.add({.name = name, .runs = runs, .args = {}, .handler = [](CommandCall&) -> CommandReply {
                 throw std::runtime_error("directory listing failed");
               }});
  }
  // An int is not a std::exception and has no what(), so this takes the path that answers "unknown
  // error".
  table.add({.name = "throwing_anything",
             .runs = CommandRuns::Async,
             .args = {},
             .handler = [](CommandCall&) -> CommandReply { throw 42; }});
  // Sent last, after the throwing tasks, to show that the workers still take work.
  table.add({.name = "quiet_command",
             .runs = CommandRuns::Async,
             .args = {},
             .handler = [](CommandCall&) -> CommandReply { return ordered_json("still here"); }});
  InvokeDispatch dispatch(std::move(table));
  // A name the dispatch does not know throws here and fails the test.
  auto call = [&](const std::string& name) { return send_command(dispatch, app, name).value().get(); };
  // The answers are awaited one at a time, so each failure is complete before the next command is
  // sent.
  for (const char* name : {"throwing_command_0", "throwing_command_1", "throwing_command_2"}) {
    const Answer answer = call(name);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.value,
              std::string("Command ") + name + " failed with an internal error: directory listing failed");
  }
  const Answer unknown = call("throwing_anything");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "Command throwing_anything failed with an internal error: unknown error");
  EXPECT_EQ(call("quiet_command").value, "still here");
}

// Tasks that wait hold at most the workers' number of threads; a blocking command still gets
// its turn meanwhile, and every call is answered once the waits end.
TEST(DispatchContainment, WaitingTasksHoldOnlyTheBoundedWorkers) {
  auto app = std::make_shared<InMemoryAppHandle>(InMemoryAppHandle::Options{});
  // The mutex guards `running` and `open`. One condition variable serves both directions: the test
  // waits for `running` to rise and the handlers wait for `open`, which is why notify_all is used
  // and not notify_one.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    size_t running = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  CommandTable table;
  table.add({.name = "wait_at_the_gate",
             .runs = CommandRuns::Async,
             .args = {},
             .handler = [gate](CommandCall&) -> CommandReply {
               // wait() gives the mutex back while it sleeps, so the other handlers can enter and
               // be counted too.
               std::unique_lock lock(gate->mutex);
               ++gate->running;
               gate->changed.notify_all();
               // The predicate also lets late tasks through: one that starts after the gate has
               // opened finds `open` true and does not sleep.
               gate->changed.wait(lock, [&] { return gate->open; });
               --gate->running;
               return ordered_json(nullptr);
             }});
  // Needs no gate: an answer while the async workers are all held shows that it runs elsewhere.
  table.add({.name = "blocking_echo",
             .runs = CommandRuns::Blocking,
             .args = {},
             .handler = [](CommandCall&) -> CommandReply { return ordered_json("answered"); }});
  InvokeDispatch dispatch(std::move(table));
  auto send = [&](const std::string& name) { return send_command(dispatch, app, name).value(); };
  // Has to follow the dispatch's own pool size, as the exact comparison below relies on it.
  // hardware_concurrency may return 0 when the number is unknown, and the minimum of 2 covers that
  // as well as a single core.
  const size_t workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::future<Answer>> waiting;
  // Four times more calls than workers, so most must queue: with 8 workers 32 are sent, 8 reach
  // the gate and 24 wait their turn.
  for (size_t i = 0; i < workers * 4; ++i) waiting.push_back(send("wait_at_the_gate"));
  {
    std::unique_lock lock(gate->mutex);
    // Asks for at least `workers`, so that too many running tasks do not stall the wait; the
    // equality check further down catches them. The limit turns a pool that is too small into a
    // failure instead of a hang.
    ASSERT_TRUE(
        gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->running >= workers; }));
  }
  // If blocking commands shared the async workers, this get() would not return, since those are
  // all held at the gate.
  EXPECT_EQ(send("blocking_echo").get().value, "answered");
  {
    std::lock_guard lock(gate->mutex);
    // Checked after the echo, which gave surplus tasks time to show up: exactly `workers` handlers
    // are inside and the rest are still queued.
    EXPECT_EQ(gate->running, workers);
    // Set under the mutex, so a handler cannot test the predicate, miss the change and then sleep
    // through the notification.
    gate->open = true;
  }
  gate->changed.notify_all();
  // Collects every future, including those of calls still queued when the gate opened; they run as
  // the first workers become free.
  for (auto& answer : waiting) EXPECT_TRUE(answer.get().ok);
}

}  // namespace
}  // namespace parlen
