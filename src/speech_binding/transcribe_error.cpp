/*
 * Turns a status code of the speech library into an error value with a kind, a message and, for
 * some runs, partial results. Two constant tables drive it: one picks the kind when the error is
 * made, the other picks the display format when it is printed. The stored message carries no kind
 * prefix, because to_string adds it at each call.
 */
#include "src/speech_binding/transcribe_error.h"

#include <fmt/format.h>

#include "speech/include/transcribe.h"
#include "src/speech_binding/records.h"

namespace parlen {
namespace {

// The format is parsed at run time, so a malformed one throws when an error is printed instead of
// failing the build.
struct KindText {
  TranscribeError::Kind kind;
  const char* display;  // "{}" is the message
};

// A kind without a row here is still printable: to_string then returns the bare message.
constexpr KindText kDisplays[] = {
    {TranscribeError::Kind::InvalidArgument, "invalid argument: {}"},
    {TranscribeError::Kind::NotImplemented, "not implemented by this model: {}"},
    {TranscribeError::Kind::ModelFileNotFound, "model file not found: {}"},
    {TranscribeError::Kind::ModelLoadFailed, "model load failed: {}"},
    {TranscribeError::Kind::OutOfMemory, "out of memory: {}"},
    {TranscribeError::Kind::BackendError, "backend error: {}"},
    {TranscribeError::Kind::UnsupportedRequest, "unsupported request: {}"},
    {TranscribeError::Kind::AbiStructSize, "ABI struct-size mismatch: {}"},
    {TranscribeError::Kind::InputTooLong, "input too long: {}"},
    {TranscribeError::Kind::Aborted, "operation aborted: {}"},
    {TranscribeError::Kind::OutputTruncated, "output truncated before end-of-stream: {}"},
    {TranscribeError::Kind::VersionMismatch, "native library version mismatch: {}"},
    {TranscribeError::Kind::InteriorNul, "string contains an interior NUL byte: {}"},
    {TranscribeError::Kind::ModelBusy, "model busy: {}"},
    {TranscribeError::Kind::Other, "{}"},
};

// Status -> kind; statuses not listed are Other.
struct StatusKind {
  int32_t status;
  TranscribeError::Kind kind;
};

// Several statuses can share a kind, as a sample-rate error and an invalid argument do. The exact
// status number then survives only in the message text.
constexpr StatusKind kStatusKinds[] = {
    {TRANSCRIBE_ERR_INVALID_ARGUMENT, TranscribeError::Kind::InvalidArgument},
    {TRANSCRIBE_ERR_SAMPLE_RATE, TranscribeError::Kind::InvalidArgument},
    {TRANSCRIBE_ERR_NOT_IMPLEMENTED, TranscribeError::Kind::NotImplemented},
    {TRANSCRIBE_ERR_FILE_NOT_FOUND, TranscribeError::Kind::ModelFileNotFound},
    {TRANSCRIBE_ERR_GGUF_LOAD, TranscribeError::Kind::ModelLoadFailed},
    {TRANSCRIBE_ERR_UNSUPPORTED_ARCH, TranscribeError::Kind::ModelLoadFailed},
    {TRANSCRIBE_ERR_UNSUPPORTED_VARIANT, TranscribeError::Kind::ModelLoadFailed},
    {TRANSCRIBE_ERR_OUT_OF_MEMORY, TranscribeError::Kind::OutOfMemory},
    {TRANSCRIBE_ERR_BACKEND, TranscribeError::Kind::BackendError},
    {TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, TranscribeError::Kind::UnsupportedRequest},
    {TRANSCRIBE_ERR_UNSUPPORTED_TASK, TranscribeError::Kind::UnsupportedRequest},
    {TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS, TranscribeError::Kind::UnsupportedRequest},
    {TRANSCRIBE_ERR_PNC_UNSUPPORTED, TranscribeError::Kind::UnsupportedRequest},
    {TRANSCRIBE_ERR_ITN_UNSUPPORTED, TranscribeError::Kind::UnsupportedRequest},
    {TRANSCRIBE_ERR_STRUCT_SIZE, TranscribeError::Kind::AbiStructSize},
    {TRANSCRIBE_ERR_INPUT_TOO_LONG, TranscribeError::Kind::InputTooLong},
    {TRANSCRIBE_ERR_ABORTED, TranscribeError::Kind::Aborted},
    {TRANSCRIBE_ERR_OUTPUT_TRUNCATED, TranscribeError::Kind::OutputTruncated},
};

}  // namespace

TranscribeError::TranscribeError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {}
// Defined here and not in the header, because destroying the unique_ptr needs the complete
// RunResult, which the header only forward-declares.
TranscribeError::~TranscribeError() = default;
TranscribeError::TranscribeError(TranscribeError&&) noexcept = default;
TranscribeError& TranscribeError::operator=(TranscribeError&&) noexcept = default;

// Makes a deep copy: each error owns its partial results alone, and a null partial stays null.
TranscribeError::TranscribeError(const TranscribeError& other)
    : kind_(other.kind_),
      message_(other.message_),
      library_message_(other.library_message_),
      partial_(other.partial_ ? std::make_unique<RunResult>(*other.partial_) : nullptr) {}

TranscribeError& TranscribeError::operator=(const TranscribeError& other) {
  // The copy is finished before it is moved in, so a copy that throws leaves this object
  // unchanged.
  if (this != &other) *this = TranscribeError(other);
  return *this;
}

TranscribeError TranscribeError::from_status(int32_t status, const std::optional<std::string>& label) {
  const std::string text = owned_text(transcribe_status_string(status));
  std::string message = label ? fmt::format("{}: {} (status {})", *label, text, status)
                              : fmt::format("{} (status {})", text, status);
  // Stays Other when no row matches, so an unknown status still gives a usable error.
  Kind kind = Kind::Other;
  for (const StatusKind& entry : kStatusKinds) {
    if (entry.status == status) kind = entry.kind;
  }
  return TranscribeError(kind, std::move(message));
}

// Position 4 displays as "string contains an interior NUL byte: nul byte found in provided data at
// position: 4".
TranscribeError TranscribeError::interior_nul(size_t position) {
  return TranscribeError(Kind::InteriorNul,
                         fmt::format("nul byte found in provided data at position: {}", position));
}

std::string TranscribeError::to_string() const {
  for (const KindText& entry : kDisplays) {
    // The message is passed as an argument, not as part of the format, so braces inside it are
    // printed as they are.
    if (entry.kind == kind_) return fmt::format(fmt::runtime(entry.display), message_);
  }
  return message_;
}

// Takes ownership of the result and replaces an earlier one. The kind is not checked here.
void TranscribeError::set_partial(RunResult result) {
  partial_ = std::make_unique<RunResult>(std::move(result));
}

}  // namespace parlen
