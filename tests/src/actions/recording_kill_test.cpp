// Dictation saves killed at random moments, twenty times over: after the next start every
// recording in the folder has its history row and every row its recording.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
  for (int kill_number = 0; kill_number < 20; ++kill_number) {
    std::string program = PARLEN_RECORDING_SAVE_CHILD;
    std::string folder = data.string();
    char* argv[] = {program.data(), folder.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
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
}

}  // namespace
}  // namespace parlen
