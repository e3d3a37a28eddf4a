/*
 * Groups pids by parent in one pass over /proc, then walks that map down from the root, so the
 * result is a snapshot that misses processes started later.
 */
#pragma once
// A process and every process it started (WebKit's web and network processes for parlen),
// found by the parent links of /proc.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/linux/shell/desktop_session.h"

namespace parlen_bench {

inline std::vector<pid_t> process_tree(pid_t root) {
  namespace fs = std::filesystem;
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = parlen::testing::read_file(entry.path() / "stat");
    // The name in parentheses can itself hold spaces or ')', so fields are read after the last
    // one: "42 (a) b) S 7" gives parent 7.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::atoi(name.c_str()));
  }
  std::vector<pid_t> tree{root};
  // The list doubles as the queue, indexed because push_back may reallocate it.
  for (size_t i = 0; i < tree.size(); ++i)
    for (pid_t child : children[tree[i]]) tree.push_back(child);
  return tree;
}

inline std::string process_name(pid_t pid) {
  // The kernel cuts comm to 15 characters, so longer names come back shortened.
  std::string name = parlen::testing::read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace parlen_bench
