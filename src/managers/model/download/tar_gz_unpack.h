#pragma once
// Unpacks a gzip-compressed tar archive below one folder. Archives come from download
// servers, so every entry must stay inside that folder: absolute names, ".." components,
// links that lead outside, device nodes, FIFOs and sockets are refused, and neither owners
// nor setuid, setgid or sticky bits are restored (permissions obey the umask).

#include <filesystem>
#include <string>

#include "base/result.h"

namespace parlen {

// Fails with the archive reader's text, or "refused archive entry {}: {}" for an unsafe one.
// The folder must exist; what was unpacked before a failure stays for the caller to remove.
Status unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Every symbolic link below `root`, resolved on the disk, must stay inside `root`; a refusal
// names the link relative to `names_from`. A folder that is to be moved elsewhere is checked at
// the root it will have there, so a link that was inside the unpacking folder but leads out
// of the part that moves is refused too.
Status check_links_stay_inside(const std::filesystem::path& root, const std::filesystem::path& names_from);

}  // namespace parlen
