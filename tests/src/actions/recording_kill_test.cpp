// Dictation saves killed at random moments, twenty times over: after the next start every
// recording in the folder has its history row and every row its recording.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "src/app/in_memory_app_handle.h"
#include "src/managers/history/history_manager.h"

namespace parlen {
namespace {

namespace fs = std::filesystem;

extern "C" char** environ;

TEST(RecordingKills, NoRecordingOutlivesItsRowNorARowItsRecording) {
  const fs::path data = fs::temp_directory_path() / ("parlen_kill_" + std::to_string(::getpid()));
  fs::remove_all(data);
  fs::create_directories(data);
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> delay_ms(20, 400);
  // The child's progress lines; the kill's moment counts from when its history is open, so a
  // slow start (a loaded machine, the sanitizers) does not eat the time meant for saving.
  const fs::path progress =
      fs::temp_directory_path() / ("parlen_kill_progress_" + std::to_string(::getpid()));
  auto lines_of = [&](const std::string& word) {
    std::ifstream in(progress);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == word;
    return count;
  };
  auto wait_for = [&](const std::string& word, int count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lines_of(word) < count && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return lines_of(word) >= count;
  };
  for (int kill_number = 0; kill_number < 20; ++kill_number) {
    std::string program = PARLEN_RECORDING_SAVE_CHILD;
    std::string folder = data.string();
    char* argv[] = {program.data(), folder.data(), nullptr};
    posix_spawn_file_actions_t output;
    posix_spawn_file_actions_init(&output);
    posix_spawn_file_actions_addopen(&output, STDOUT_FILENO, progress.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    pid_t child = -1;
    const int saved_before = lines_of("saved");
    ASSERT_EQ(posix_spawn(&child, argv[0], &output, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&output);
    ASSERT_TRUE(wait_for("ready", kill_number + 1)) << "the saving process did not open its history";
    // The last one is killed only after it has stored a row, so the check below has rows to see.
    if (kill_number == 19) {
      ASSERT_TRUE(wait_for("saved", saved_before + 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Killed, not ended on its own: a child that failed would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process ended by itself, status " << status;
  }

  InMemoryAppHandle app(InMemoryAppHandle::Options{data, {}, {}, true, {}});
  auto history = history::HistoryManager::create(app);
  ASSERT_TRUE(history.ok()) << history.error();
  auto rows = (*history)->get_history_entries(std::nullopt, std::nullopt);
  ASSERT_TRUE(rows.ok()) << rows.error();
  std::set<std::string> listed;
  for (const auto& row : rows.value().entries) listed.insert(row.file_name);
  std::set<std::string> on_disk;
  for (const auto& entry : fs::directory_iterator((*history)->recordings_dir()))
    on_disk.insert(entry.path().filename().string());
  EXPECT_EQ(on_disk, listed);
  EXPECT_FALSE(listed.empty());
  fs::remove_all(data);
  fs::remove(progress);
}

}  // namespace
}  // namespace parlen
