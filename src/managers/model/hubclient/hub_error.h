#pragma once
// The error with which the model-hub client ends one file.

#include <string>

namespace parlen {

struct HubError {
  enum class Kind {
    MissingHeader,
    InvalidHeader,
    InvalidHeaderValue,
    ToStr,
    RequestError,
    ParseIntError,
    IoError,
    TooManyRetries,
    TryAcquireError,
    AcquireError,
    Join,
    LockAcquisition,
    Cancelled,
    NotEnoughSpace,
    DigestMismatch,
    SizeMismatch,
    NoDigest,
  };
  Kind kind = Kind::Cancelled;
  std::string detail;  // the header name, path or wrapped error text; empty where a case has none

  // The text shown to a user, such as "Header etag is missing".
  std::string display() const;
  // The case name with its detail quoted in parentheses, such as MissingHeader("etag"), as
  // the download's log lines and error texts carry it.
  std::string debug() const;
};

}  // namespace parlen
