#pragma once
// The start's tidying of the recordings folder, so that no recording outlives its history row:
// a recording still under its temporary name is given its name when its row was stored (the
// save was killed between the two) and removed otherwise; a recording that no row names is
// removed, unless it was already in the folder when the database was made anew.

#include <filesystem>
#include <set>
#include <string>

namespace parlen::history {

struct SweepOptions {
  // False when this start made the database anew: no row can name a recording yet, and the
  // recordings of the old one stay for the user to keep.
  bool remove_unlisted = true;
  // Recordings that were in the folder when the database was made anew: never removed.
  std::set<std::string> kept;
};

struct SweepCount {
  size_t completed = 0;
  size_t partial_removed = 0;
  size_t unlisted_removed = 0;
};

// `listed`: every file name the history rows name.
SweepCount sweep_recordings(const std::filesystem::path& recordings_dir, const std::set<std::string>& listed,
                            SweepOptions options);

}  // namespace parlen::history
