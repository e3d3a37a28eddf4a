#pragma once
// The one error type of the speech library binding: every non-zero status of the C
// interface becomes a TranscribeError with a readable message.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace parlen {

struct RunResult;

class TranscribeError {
 public:
  enum class Kind {
    InvalidArgument,
    NotImplemented,
    ModelFileNotFound,
    ModelLoadFailed,
    OutOfMemory,
    BackendError,
    UnsupportedRequest,
    AbiStructSize,
    InputTooLong,
    Aborted,
    OutputTruncated,
    VersionMismatch,
    InteriorNul,
    ModelBusy,
    Other,
  };

  TranscribeError(Kind kind, std::string message);
  TranscribeError(const TranscribeError& other);
  TranscribeError& operator=(const TranscribeError& other);
  TranscribeError(TranscribeError&&) noexcept;
  TranscribeError& operator=(TranscribeError&&) noexcept;
  ~TranscribeError();

  // "{label}: {status text} (status {n})", or "{status text} (status {n})" without a label.
  static TranscribeError from_status(int32_t status, const std::optional<std::string>& label);
  // The interior-NUL error for a text whose first NUL byte is at `position`.
  static TranscribeError interior_nul(size_t position);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The display form, e.g. "model file not found: load /x (status 3)".
  std::string to_string() const;

  // What the library logged as the error's reason (its last error line during the call), when
  // it logged one; empty otherwise.
  const std::string& library_message() const { return library_message_; }
  void set_library_message(std::string message) { library_message_ = std::move(message); }

  // Aborted and OutputTruncated carry the partial results of the run when there are any.
  const RunResult* partial() const { return partial_.get(); }
  void set_partial(RunResult result);

 private:
  Kind kind_;
  std::string message_;
  std::string library_message_;
  std::unique_ptr<RunResult> partial_;
};

}  // namespace parlen
