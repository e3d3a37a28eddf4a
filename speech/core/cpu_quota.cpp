/*
 * Works out how many whole CPUs a cgroup quota allows, from the process's cgroup list, its mount
 * table and the limit files they lead to. cgroup_cpu_quota reads the texts, cgroup_file_path joins
 * the first two into a path, and the numbers found there end in cpus_of_quota. The parsing helpers
 * return string_views into the text they were given, so that text must outlive the results. A step
 * that fails yields 0 or an empty string, which callers take as no quota.
 */
#include "speech/core/cpu_quota.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace transcribe {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  // Reads to the end of the stream without asking for a size, because procfs reports its files as
  // 0 bytes long.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // `<=` lets a trailing separator yield a last empty field: "a," gives "a" and "". Empty text
  // gives one empty field, so the result has at least one element.
  while (start <= text.size()) {
    const size_t end = text.find(separator, start);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    out.push_back(text.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// from_chars skips no blanks, so the newline that ends a kernel file is trimmed first. The whole
// text must be the number: "100000\n" is read, "max" and "12x" are refused.
bool read_integer(std::string_view text, long long& value) {
  text = trimmed(text);
  const auto [next, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && next == text.data() + text.size() && !text.empty();
}

bool has_token(std::string_view list, std::string_view token) {
  for (std::string_view t : split(list, ','))
    if (t == token) return true;
  return false;
}

// The mount point and root of the mount of `fstype` (and for v1, of `controller` among its
// super options) in a mountinfo text: "36 25 0:31 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu".
bool find_mount(std::string_view mountinfo, std::string_view fstype, std::string_view controller,
                std::string_view& root, std::string_view& mount_point) {
  for (std::string_view line : split(mountinfo, '\n')) {
    // The number of optional fields before the dash varies, so the two sides are split apart and
    // each is indexed from its own start.
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> left = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> right = split(line.substr(dash + 3), ' ');
    if (left.size() < 5 || right.size() < 3 || right[0] != fstype) continue;
    if (!controller.empty() && !has_token(trimmed(right[2]), controller)) continue;
    root = left[3];
    mount_point = left[4];
    return true;
  }
  return false;
}

}  // namespace

int cpus_of_quota(long long quota, long long period) {
  if (quota < 0 || period <= 0) return 0;
  const long long cpus = quota / period;
  // Half a CPU (50000 over 100000) divides to 0 and becomes 1, as 0 would mean no quota. The upper
  // bound keeps the cast to int in range.
  return cpus < 1 ? 1 : cpus > 1 << 20 ? 1 << 20 : static_cast<int>(cpus);
}

int cpus_of_cpu_max(std::string_view text) {
  const std::vector<std::string_view> fields = split(trimmed(text), ' ');
  long long quota = 0;
  long long period = 0;
  // "max 100000" stops here, since its first field is not a number.
  if (fields.size() != 2 || !read_integer(fields[0], quota) || !read_integer(fields[1], period)) return 0;
  return cpus_of_quota(quota, period);
}

std::string cgroup_file_path(std::string_view cgroups, std::string_view mountinfo,
                             std::string_view controller, std::string_view file) {
  for (std::string_view line : split(cgroups, '\n')) {
    const size_t first = line.find(':');
    // Just the first two colons separate fields; later ones belong to the path.
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = trimmed(line.substr(second + 1));
    const bool v2 = line.substr(0, first) == "0" && controllers.empty();
    // An empty `controller` accepts only the v2 line "0::/path"; a named one accepts only a v1
    // line that lists it, such as "4:cpu,cpuacct:/path".
    if (controller.empty() ? !v2 : v2 || !has_token(controllers, controller)) continue;
    std::string_view root;
    std::string_view mount_point;
    if (!find_mount(mountinfo, controller.empty() ? "cgroup2" : "cgroup", controller, root, mount_point))
      return {};
    // A mount of a cgroup below the hierarchy's top (a container's) names the paths below it.
    std::string_view below = path;
    if (root != "/") {
      if (below.substr(0, root.size()) != root) return {};
      // With root "/box/a" mounted at "/sys/fs/cgroup", the path "/box/a/sub" leaves "/sub" and
      // gives "/sys/fs/cgroup/sub/cpu.max".
      below.remove_prefix(root.size());
    }
    std::string out(mount_point);
    if (!below.empty() && below != "/") out += below;
    out += '/';
    out += file;
    return out;
  }
  return {};
}

int cgroup_cpu_quota() {
  const std::string cgroups = read_text("/proc/self/cgroup");
  const std::string mountinfo = read_text("/proc/self/mountinfo");
  if (cgroups.empty() || mountinfo.empty()) return 0;
  int cpus = 0;
  // Both versions are tried, because a hybrid system mounts v1 and v2 hierarchies side by side.
  const std::string cpu_max = cgroup_file_path(cgroups, mountinfo, "", "cpu.max");
  if (!cpu_max.empty()) cpus = cpus_of_cpu_max(read_text(cpu_max));
  const std::string quota_path = cgroup_file_path(cgroups, mountinfo, "cpu", "cpu.cfs_quota_us");
  const std::string period_path = cgroup_file_path(cgroups, mountinfo, "cpu", "cpu.cfs_period_us");
  long long quota = 0;
  long long period = 0;
  // period_path needs no check of its own: it differs from quota_path in the file name alone, so
  // both are found or neither is.
  if (!quota_path.empty() && read_integer(read_text(quota_path), quota) &&
      read_integer(read_text(period_path), period)) {
    const int v1 = cpus_of_quota(quota, period);
    if (v1 > 0 && (cpus == 0 || v1 < cpus)) cpus = v1;
  }
  return cpus;
}

}  // namespace transcribe
