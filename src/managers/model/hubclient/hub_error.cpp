/*
 * Turns a hub error into text in two forms from one table. Both display() and debug() find the row
 * for their kind through text_of(), which keeps a case's name and wording side by side. display()
 * builds a sentence for the user, and debug() prints the case name with the quoted detail. A new
 * kind needs a row here, or it takes the text of the last one.
 */
#include "src/managers/model/hubclient/hub_error.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "src/utils/quoted_text.h"

namespace parlen {

namespace {

struct KindText {
  HubError::Kind kind;
  std::string_view name;
  std::string_view display;  // "{}" takes the detail
  // Read by debug() alone; display() passes the detail either way.
  bool has_detail;
};

// The length is written out: a row too many fails to compile, one too few leaves an empty last row
// as the fallback.
constexpr std::array<KindText, 17> kKinds = {{
    {HubError::Kind::MissingHeader, "MissingHeader", "Header {} is missing", true},
    {HubError::Kind::InvalidHeader, "InvalidHeader", "Header {} is invalid", true},
    {HubError::Kind::InvalidHeaderValue, "InvalidHeaderValue", "Invalid header value {}", true},
    {HubError::Kind::ToStr, "ToStr", "header value is not a string", true},
    {HubError::Kind::RequestError, "RequestError", "request error: {}", true},
    {HubError::Kind::ParseIntError, "ParseIntError", "Cannot parse int", true},
    {HubError::Kind::IoError, "IoError", "I/O error {}", true},
    {HubError::Kind::TooManyRetries, "TooManyRetries", "Too many retries: {}", true},
    {HubError::Kind::TryAcquireError, "TryAcquireError", "Try acquire: {}", true},
    {HubError::Kind::AcquireError, "AcquireError", "Acquire: {}", true},
    {HubError::Kind::Join, "Join", "Join: {}", true},
    {HubError::Kind::LockAcquisition, "LockAcquisition", "Lock acquisition failed: {}", true},
    {HubError::Kind::Cancelled, "Cancelled", "Download cancelled", false},
    {HubError::Kind::NotEnoughSpace, "NotEnoughSpace", "Not enough disk space: {}", true},
    {HubError::Kind::DigestMismatch, "DigestMismatch", "Downloaded file does not match its sha256: {}", true},
    {HubError::Kind::SizeMismatch, "SizeMismatch", "The hub's file is not the size the catalog lists: {}",
     true},
    {HubError::Kind::NoDigest, "NoDigest", "no digest is known for this file", false},
}};

const KindText& text_of(HubError::Kind kind) {
  for (const auto& entry : kKinds) {
    if (entry.kind == kind) return entry;
  }
  return kKinds.back();
}

}  // namespace

std::string HubError::display() const {
  const KindText& text = text_of(kind);
  // The format is chosen at run time, hence fmt::runtime. A row without "{}", such as ToStr,
  // ignores the argument.
  return fmt::format(fmt::runtime(text.display), detail);
}

std::string HubError::debug() const {
  const KindText& text = text_of(kind);
  if (!text.has_detail) return std::string(text.name);
  return fmt::format("{}({})", text.name, double_quoted(detail));
}

}  // namespace parlen
