/*
 * Turns the body of a release manifest into a ReleaseManifest and orders version texts.
 * parse_release_manifest reads the version first, then picks the object that holds the package,
 * either the document itself or the target's entry, and takes the address and signature from it.
 * compare_versions parses both texts with parse_semver and compares the numbers, then the
 * pre-release identifiers. The manifest parser uses it too, to test whether a version is well
 * formed.
 */
#include "src/updater/release_manifest.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <vector>

namespace parlen::updater {

namespace {

using nlohmann::json;

// The identifiers in `pre` are views into the parsed text, so a SemVer must not outlive it.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;  // empty: a release
};

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refuses leading zeros ("0" passes, "01" does not). A value too large for 64 bits makes
// from_chars report an error and gives null instead of wrapping.
std::optional<uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(by);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata goes before the dash is looked for, since it may hold one: "1.2.3+a-b" is a
  // plain release.
  text = text.substr(0, text.find('+'));
  SemVer v;
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    // Splitting an empty text gives one empty part, so "1.2.3-" is refused by the loop below, as
    // is "1.2.3-a..b".
    v.pre = split(text.substr(dash + 1), '.');
    for (auto id : v.pre)
      if (id.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // More digits means a larger number, so "9" sorts before "10", which a text comparison would
    // reverse. Nothing is converted, so long digit runs cannot overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A missing member and one that is not a string both read as empty, so a numeric `version` counts
// as absent.
std::string text_member(const json& object, const char* name) {
  const json* value = member(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

std::string_view update_target() {
  return "linux-x86_64";
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_semver(a), vb = parse_semver(b);
  if (!va || !vb) return std::nullopt;
  for (auto [x, y] : {std::pair{va->major, vb->major}, {va->minor, vb->minor}, {va->patch, vb->patch}})
    if (x != y) return x < y ? -1 : 1;
  // A release is newer than its own pre-releases: "1.2.3" against "1.2.3-beta.2" gives 1.
  if (va->pre.empty() || vb->pre.empty())
    return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  for (size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i)
    if (int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  // When the shared identifiers are equal, the longer list is newer: "1.0.0-beta" comes before
  // "1.0.0-beta.2".
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

Result<ReleaseManifest> parse_release_manifest(std::string_view body, std::string_view target) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return make_error("the release manifest is not a JSON object");
  ReleaseManifest manifest;
  manifest.version = text_member(doc, "version");
  // Comparing the version with itself gives null exactly when it does not parse.
  if (manifest.version.empty() || !compare_versions(manifest.version, manifest.version))
    return make_error("the release manifest has no valid version");
  manifest.notes = text_member(doc, "notes");
  manifest.pub_date = text_member(doc, "pub_date");

  const json* package = &doc;
  // Once `platforms` is present, a top-level address is not used as a fallback: a target without
  // an entry is an error.
  if (const json* platforms = member(doc, "platforms")) {
    if (!platforms->is_object()) return make_error("the release manifest's platforms are not an object");
    package = member(*platforms, std::string(target).c_str());
    if (!package || !package->is_object())
      return make_error(fmt::format("the release offers no package for {}", target));
  }
  manifest.url = text_member(*package, "url");
  manifest.signature = text_member(*package, "signature");
  if (manifest.url.empty() || manifest.signature.empty())
    return make_error("the release manifest names no package address and signature");
  // Moved last, because `package` points into `doc` until the address and signature are copied
  // out.
  manifest.raw = std::move(doc);
  return manifest;
}

}  // namespace parlen::updater
