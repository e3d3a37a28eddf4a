/*
 * Unpacks a gzip-compressed tar into a folder and refuses entries that would land outside it. Each
 * header is checked by name and against the links already on disk, then rewritten to an absolute
 * path under the root before libarchive writes it. Once the writer is closed, a walk over the
 * result checks where the symbolic links really lead. An error stops the work at once and leaves
 * what was already unpacked, so clearing the destination is up to the caller.
 */
#include "src/managers/model/download/tar_gz_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>

namespace parlen {

namespace fs = std::filesystem;

namespace {

struct Reader {
  archive* handle = archive_read_new();
  ~Reader() { archive_read_free(handle); }
};
struct Writer {
  archive* handle = archive_write_disk_new();
  ~Writer() { archive_write_free(handle); }
};

// A relative path made only of ordinary components.
bool is_safe_relative(const fs::path& path) {
  // ".." is refused wherever it stands, even in "a/../b", which would stay inside.
  if (path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

// Whether a link at `link` (relative to the destination) with `target` stays inside, judged on
// the names alone; the links are checked again on the disk once everything is unpacked.
bool link_stays_inside(const fs::path& link, const fs::path& target) {
  if (target.empty() || target.is_absolute() || target.has_root_name()) return false;
  // Counts folders below the destination. For a link "a/b/l", the target "../../c" goes 1, 2, 1,
  // 0, 1 and passes; "../../../c" drops to -1 and is refused, even if later parts would lead back
  // in.
  int depth = 0;
  for (const auto& part : link.parent_path() / target) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

// No component of `relative` below `root` may be a link: writing through one could land outside.
bool passes_through_link(const fs::path& root, const fs::path& relative) {
  fs::path walk = root;
  // Looks at the parents and not at the last component: for "a/b/f" it checks "a" and "a/b". A
  // folder that does not exist yet is no link, so it passes.
  for (const auto& part : relative.parent_path()) {
    walk /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(walk, ec))) return true;
  }
  return false;
}

}  // namespace

Status unpack_tar_gz(const fs::path& archive_path, const fs::path& destination) {
  Reader reader;
  Writer writer;
  if (!reader.handle || !writer.handle) return make_error("cannot create an archive reader");
  // Enabling just gzip and tar makes libarchive reject other container formats.
  archive_read_support_filter_gzip(reader.handle);
  archive_read_support_format_tar(reader.handle);
  archive_read_support_format_gnutar(reader.handle);
  // No owner, no full permission bits, no ACLs or extended attributes: the defaults plus
  // libarchive's own refusal of ".." and of writing through links.
  archive_write_disk_set_options(writer.handle, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_filename(reader.handle, archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return make_error(archive_error_string(reader.handle) ? archive_error_string(reader.handle)
                                                          : "cannot open archive");
  }
  // Entry paths are built from this root, so it is made absolute and does not depend on the
  // working directory later on.
  const fs::path root = fs::absolute(destination).lexically_normal();
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.handle, &entry);
    if (status == ARCHIVE_EOF) break;
    // Result codes get more negative with severity, so this lets warnings through and stops on
    // failed or fatal results.
    if (status < ARCHIVE_WARN) return make_error(archive_error_string(reader.handle));
    const char* raw_name = archive_entry_pathname(entry);
    const fs::path name = fs::path(raw_name ? raw_name : "").lexically_normal();
    const std::string shown = raw_name ? raw_name : "";
    const auto refuse = [&](std::string_view why) {
      return make_error(fmt::format("refused archive entry {}: {}", shown, why));
    };
    // Archives made from a folder often list the folder itself as "./"; there is nothing to create
    // for it.
    if (name == "." || name == "./") continue;
    // Tests the raw name, because normalizing has already folded "a/../b" into "b" and would hide
    // the "..".
    if (!is_safe_relative(fs::path(raw_name ? raw_name : "")))
      return refuse("its name leaves the model folder");
    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    // A hard link entry is let past the type test here and judged by its target further down.
    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return refuse("not a file, folder or link");
    }
    // Has to be asked again for each entry, since an earlier one may have just created the link:
    // "a" as a link, then "a/f" as a file.
    if (passes_through_link(root, name)) return refuse("its folder is a link");
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(name, target)) return refuse("link leads outside the model folder");
    }
    if (hardlink) {
      const fs::path target = fs::path(hardlink).lexically_normal();
      // The added "x" makes the target itself a parent, so its last component is checked for being
      // a link as well.
      if (!is_safe_relative(hardlink) || passes_through_link(root, target / "x")) {
        return refuse("link leads outside the model folder");
      }
      // The target is named relative to the archive's top, while the file system would resolve it
      // from the working directory, so it gets the root in front.
      archive_entry_set_hardlink(entry, (root / target).c_str());
    }
    // Keeps the read, write and execute bits and drops set-user-ID, set-group-ID and sticky: 04755
    // becomes 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (root / name).c_str());
    if (archive_write_header(writer.handle, entry) < ARCHIVE_WARN)
      return make_error(archive_error_string(writer.handle));
    if (archive_entry_size(entry) > 0 || type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(reader.handle, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return make_error(archive_error_string(reader.handle));
        // The block's own offset is passed on, so gaps in a sparse file stay in place.
        if (archive_write_data_block(writer.handle, block, size, offset) < ARCHIVE_WARN) {
          return make_error(archive_error_string(writer.handle));
        }
      }
    }
    if (archive_write_finish_entry(writer.handle) < ARCHIVE_WARN)
      return make_error(archive_error_string(writer.handle));
  }
  // Closing applies what libarchive put off, such as folder times, and can fail itself, so it
  // comes before the link check and its result counts.
  if (archive_write_close(writer.handle) < ARCHIVE_WARN)
    return make_error(archive_error_string(writer.handle));
  return check_links_stay_inside(root, root);
}

Status check_links_stay_inside(const fs::path& root, const fs::path& names_from) {
  std::error_code ec;
  // Resolved link targets are compared with this, so the root must have its own links resolved
  // too; otherwise a root reached through a link would make inner targets look outside.
  const fs::path base = fs::canonical(root, ec);
  if (ec) return make_error(fmt::format("{}: {}", root.string(), ec.message()));
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The iterator does not follow folder links by default, so a link that points back up cannot
    // make the walk endless.
    if (!it->is_symlink(ec)) continue;
    // Judged by its own target, so a dangling link counts too: each link of a chain is checked.
    const fs::path target = fs::read_symlink(it->path(), ec);
    if (ec) return make_error(fmt::format("{}: {}", it->path().string(), ec.message()));
    // Relative targets start from the link's own folder. The part that exists is resolved on disk
    // and the rest by name, which gives a dangling link a path to judge.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(it->path()).parent_path() / target, ec);
    if (ec) return make_error(fmt::format("{}: {}", it->path().string(), ec.message()));
    // With base "/m", "/m/a" gives "a" and passes, while "/n" gives "../n" and is refused.
    const auto rel = resolved.lexically_relative(base);
    if (target.is_absolute() || rel.empty() || *rel.begin() == "..") {
      return make_error(fmt::format("refused archive entry {}: link leads outside the model folder",
                                    it->path().lexically_relative(names_from).string()));
    }
  }
  // An iterator error also ends the loop; without this test a walk cut short would count as a
  // clean result.
  if (ec) return make_error(fmt::format("{}: {}", root.string(), ec.message()));
  return {};
}

}  // namespace parlen
