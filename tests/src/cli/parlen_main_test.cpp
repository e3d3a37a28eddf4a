/*
 * Starts the built program as a child process and checks what a caller would see: the exit status,
 * both output streams and the files left under a throwaway home folder. The fixture's runner
 * forks, points the child's streams at files, executes the program with a replaced environment and
 * reads the files back once the child has ended. Portable mode is tested on a copy of the program
 * placed beside a marker file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class ParlenMain : public ::testing::Test {
 protected:
  // Runs `executable` with `args` and a small clean environment; stdout and stderr are
  // captured (or stdout closed). No shell is involved.
  Outcome run(const fs::path& executable, const std::vector<std::string>& args,
              std::map<std::string, std::string> env = {}, bool close_stdout = false) {
    // emplace leaves an existing key alone, so a HOME or PATH passed by the test wins. Nothing
    // else of the parent's environment reaches the child, which is why the desktop tests run
    // without a display variable.
    env.emplace("HOME", (dir_ / "home").string());
    env.emplace("PATH", "/usr/bin:/bin");
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(executable.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The pointers are taken only once env_text has its final size; a later push_back could move
    // the strings and leave envp pointing at freed memory.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    const pid_t pid = ::fork();
    // The argument and environment lists are built before the fork, so the child only redirects
    // and executes. If execve returns, _exit ends the child with 127 without running the test
    // process's exit handlers.
    if (pid == 0) {
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      // Closed after the redirect, so the file for stdout still exists and can be read back by the
      // parent.
      if (close_stdout) ::close(1);
      ::execve(executable.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    Outcome result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no exit status can equal, as those run from 0 to
    // 255.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = parlen_test::file_text(out);
    result.err = parlen_test::file_text(err);
    return result;
  }

  // Must stay above dir_: members are initialised in declaration order, and dir_ takes its path
  // from scratch_.
  parlen_test::ScratchDir scratch_{"main"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(ParlenMain, HelpGoesToStandardOutputWithStatusZero) {
  for (const char* flag : {"--help", "-h"}) {
    const Outcome r = run(PARLEN_EXECUTABLE, {flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Parlen - Speech to Text\n\nUsage: parlen [OPTIONS]\n")) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ParlenMain, CommandLineErrorsGoToStandardErrorWithStatusTwo) {
  // An unknown option, a repeated flag, a negative count, a non-number, a missing value, an empty
  // value and a stray word must all be refused in the same way.
  const std::vector<std::vector<std::string>> cases = {
      {"--version"}, {"--debug", "--debug"},    {"--repeat", "-1"}, {"--device-index", "x"},
      {"--model"},   {"--transcribe-file", ""}, {"stray"}};
  for (const auto& args : cases) {
    const Outcome r = run(PARLEN_EXECUTABLE, args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find("Usage: parlen [OPTIONS]"), std::string::npos);
    // Nothing else of the program ran: no log folder was made.
    EXPECT_FALSE(fs::exists(dir_ / "home" / ".local")) << args[0];
  }
}

TEST_F(ParlenMain, ClosedStandardOutputIsNoFault) {
  EXPECT_EQ(run(PARLEN_EXECUTABLE, {"--help"}, {}, /*close_stdout=*/true).status, 0);
}

TEST_F(ParlenMain, HeadlessStartLogsToStandardErrorAndTheLogFile) {
  // Debug level is asked for so that a line known to be logged at start can be looked for in three
  // places: absent from stdout, present in stderr and in the log file.
  const Outcome r = run(PARLEN_EXECUTABLE, {"--list-models"}, {{"PARLEN_LOG", "debug"}});
  // Standard output belongs to the command's results: no log line there.
  EXPECT_EQ(r.out.find("][DEBUG]["), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with("Available models")) << r.out;
  EXPECT_NE(r.err.find("][DEBUG][parlen_app_lib] Log folder: "), std::string::npos) << r.err;
  const fs::path log = dir_ / "home/.local/share/com.parlen.desktop/logs/parlen.log";
  EXPECT_NE(parlen_test::file_text(log).find("][DEBUG][parlen_app_lib] Log folder: "), std::string::npos);
}

TEST_F(ParlenMain, DesktopStartWithoutADisplayEndsAsAFatalStartFailure) {
  // A private runtime folder: no session bus there, and no other test's instance to forward to.
  const fs::path runtime = dir_ / "run";
  fs::create_directory(runtime);
  // The XDG specification wants the runtime folder open to its owner only, mode 0700.
  fs::permissions(runtime, fs::perms::owner_all);
  const Outcome r = run(PARLEN_EXECUTABLE, {"--start-hidden"}, {{"XDG_RUNTIME_DIR", runtime.string()}});
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("Failed to build the application"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("[DEBUG]"), std::string::npos);  // the console shows info and up by default
  const fs::path log = dir_ / "home/.local/share/com.parlen.desktop/logs/parlen.log";
  // No PARLEN_LOG is set here, yet the file holds the debug line that the console leaves out: the
  // two outputs have separate levels.
  EXPECT_NE(parlen_test::file_text(log).find("[DEBUG][parlen_app_lib] Log folder: "), std::string::npos);
}

TEST_F(ParlenMain, HeadlessStartAnswersOnStandardOutput) {
  // The entry itself leaves the settings alone; the model manager built by the headless
  // setup reads them like every other start.
  const Outcome r = run(PARLEN_EXECUTABLE, {"--list-devices"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" compute devices"), std::string::npos) << r.out;
}

TEST_F(ParlenMain, RejectedLogFilterIsReportedOnceLoggingIsUp) {
  const Outcome r = run(PARLEN_EXECUTABLE, {"--list-devices"}, {{"PARLEN_LOG", "x=loud"}});
  // The filter is read before there is a logger to complain to, so the warning has to be kept
  // until logging runs; it quotes the refused value.
  EXPECT_NE(r.err.find("[WARN][parlen_app_lib] PARLEN_LOG value \"x=loud\" was rejected"), std::string::npos)
      << r.err;
}

TEST_F(ParlenMain, LegacyPortableMarkerOnACopyOfTheProgram) {
  const fs::path folder = dir_ / "portable-install";
  fs::create_directories(folder / "Data");
  // The marker is looked for beside the executable, so a copy is run; a marker next to the real
  // build would affect the other tests.
  fs::copy_file(PARLEN_EXECUTABLE, folder / "parlen");
  std::ofstream(folder / "portable").close();  // an older release's empty marker

  // HF_HOME is set to a foreign folder to show that portable mode replaces it: the line below
  // reports Data/huggingface instead.
  const Outcome r = run(folder / "parlen", {"--list-models"}, {{"HF_HOME", "/elsewhere"}});
  EXPECT_NE(r.err.find("[portable] upgrading legacy empty marker to magic string\n"
                       "[portable] data dir: " +
                       (folder / "Data").string() +
                       "\n"
                       "[portable] Hugging Face home: " +
                       (folder / "Data/huggingface").string() + "\n"),
            std::string::npos)
      << r.err;
  // The upgraded marker has no newline at its end, unlike the hand-written one in the next test.
  EXPECT_EQ(parlen_test::file_text(folder / "portable"), "Quiro Portable Mode");
  EXPECT_TRUE(fs::exists(folder / "Data/logs/parlen.log"));
  EXPECT_FALSE(fs::exists(dir_ / "home/.local"));  // nothing outside the portable folder
}

TEST_F(ParlenMain, PortableDesktopStartKeepsTheSettingsBesideTheProgram) {
  const fs::path folder = dir_ / "portable-install";
  fs::create_directories(folder);
  fs::copy_file(PARLEN_EXECUTABLE, folder / "parlen");
  // The newline makes this differ from what the upgrade writes, so a needless rewrite of the
  // marker would show in the comparison below.
  std::ofstream(folder / "portable") << "Quiro Portable Mode\n";

  // Without a display the start ends after the settings were read: as a fatal start failure.
  const fs::path runtime = dir_ / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const Outcome r = run(folder / "parlen", {}, {{"XDG_RUNTIME_DIR", runtime.string()}});
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_TRUE(fs::exists(folder / "Data/settings_store.json"));
  EXPECT_EQ(parlen_test::file_text(folder / "portable"),
            "Quiro Portable Mode\n");  // a good marker is left alone
  EXPECT_FALSE(fs::exists(dir_ / "home/.local"));
}

}  // namespace
