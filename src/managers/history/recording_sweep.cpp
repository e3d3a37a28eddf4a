/*
 * Lists the folder once, then makes two passes over the collected names: the first settles staged
 * files, the second removes recordings that are neither in `listed` nor in `options.kept`. Both
 * passes leave alone names that is_recording_name rejects.
 */
#include "src/managers/history/recording_sweep.h"

#include <cstdio>
#include <vector>

#include "src/managers/history/recording_file_name.h"

namespace parlen::history {

namespace fs = std::filesystem;

SweepCount sweep_recordings(const fs::path& recordings_dir, const std::set<std::string>& listed,
                            SweepOptions options) {
  SweepCount count;
  // Names are gathered before anything is renamed or removed, since it is unspecified whether a
  // directory iterator reports entries changed during the walk. A folder that cannot be opened
  // gives zero counts.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(recordings_dir, ec)) {
    std::error_code type_ec;
    if (entry.symlink_status(type_ec).type() != fs::file_type::regular) continue;
    names.push_back(entry.path().filename().string());
  }
  const std::string_view suffix = kStagedRecordingSuffix;
  for (const std::string& name : names) {
    if (!name.ends_with(suffix)) continue;
    // "parlen-17.wav.part" becomes "parlen-17.wav", the form that history rows and
    // is_recording_name use.
    const std::string final_name = name.substr(0, name.size() - suffix.size());
    if (!is_recording_name(final_name)) continue;
    const fs::path staged = recordings_dir / name;
    // A staged file is renamed only after its row is stored, and written whole before that.
    if (listed.contains(final_name) &&
        std::rename(staged.c_str(), (recordings_dir / final_name).c_str()) == 0) {
      ++count.completed;
    } else if (fs::remove(staged, ec)) {
      ++count.partial_removed;
    }
  }
  if (!options.remove_unlisted) return count;
  for (const std::string& name : names) {
    if (!is_recording_name(name) || listed.contains(name) || options.kept.contains(name)) continue;
    if (fs::remove(recordings_dir / name, ec)) ++count.unlisted_removed;
  }
  return count;
}

}  // namespace parlen::history
