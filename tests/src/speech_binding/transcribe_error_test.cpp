/*
 * Pins how native status codes and the bindings' own failures turn into a TranscribeError, and how
 * strings from the native library are accepted. A status yields a kind and a message made of the
 * optional label, a status text and the number; to_string then puts the kind's wording in front.
 * The remaining tests compare version strings by their base part and turn C strings into valid
 * UTF-8. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "src/speech_binding/records.h"
#include "src/speech_binding/transcribe_binding.h"
#include "src/speech_binding/transcribe_error.h"

namespace parlen {
namespace {

using Kind = TranscribeError::Kind;

// Several statuses fold into one kind, so the number at the end of the message is what still tells
// 4, 5 and 6 apart. Kind::Other adds no prefix: status 19 displays as the bare message "run:
// unknown status (status 19)". Status 0 lands there too.
TEST(TranscribeErrorTest, StatusesMapToKindsAndMessages) {
  struct Case {
    int32_t status;
    Kind kind;
    const char* display;
  };
  const Case cases[] = {
      {1, Kind::InvalidArgument, "invalid argument: run: invalid argument (status 1)"},
      {2, Kind::NotImplemented, "not implemented by this model: run: not implemented (status 2)"},
      {3, Kind::ModelFileNotFound, "model file not found: run: file not found (status 3)"},
      {4, Kind::ModelLoadFailed, "model load failed: run: gguf load error (status 4)"},
      {5, Kind::ModelLoadFailed, "model load failed: run: unsupported architecture (status 5)"},
      {6, Kind::ModelLoadFailed, "model load failed: run: unsupported variant (status 6)"},
      {7, Kind::OutOfMemory, "out of memory: run: out of memory (status 7)"},
      {8, Kind::BackendError, "backend error: run: backend error (status 8)"},
      {9, Kind::InvalidArgument, "invalid argument: run: sample rate mismatch (status 9)"},
      {10, Kind::UnsupportedRequest, "unsupported request: run: unsupported language (status 10)"},
      {11, Kind::UnsupportedRequest, "unsupported request: run: unsupported task (status 11)"},
      {12, Kind::UnsupportedRequest,
       "unsupported request: run: unsupported timestamp granularity (status 12)"},
      {13, Kind::Aborted, "operation aborted: run: aborted by callback (status 13)"},
      {14, Kind::AbiStructSize,
       "ABI struct-size mismatch: run: caller-owned struct missing or has bad struct_size (status 14)"},
      {15, Kind::UnsupportedRequest, ""},
      {16, Kind::UnsupportedRequest, ""},
      {17, Kind::InputTooLong, "input too long: run: input audio too long for model context (status 17)"},
      {18, Kind::OutputTruncated,
       "output truncated before end-of-stream: run: output truncated: decode hit the context/generation cap "
       "before "
       "end-of-stream (status 18)"},
      {19, Kind::Other, "run: unknown status (status 19)"},
      {0, Kind::Other, "run: ok (status 0)"},
  };
  for (const Case& c : cases) {
    const TranscribeError e = TranscribeError::from_status(c.status, std::string("run"));
    EXPECT_EQ(e.kind(), c.kind) << c.status;
    // An empty display marks a row whose wording is not pinned; for statuses 15 and 16 only the
    // kind is checked.
    if (c.display[0] != '\0') {
      EXPECT_EQ(e.to_string(), c.display) << c.status;
    }
    // Converting a status never attaches a result, not even for 18, the truncated output; a caller
    // has to add it with set_partial.
    EXPECT_EQ(e.partial(), nullptr);
  }
}

// With no label the "run: " part goes away together with its colon. A negative status is reported
// as unknown with its sign kept.
TEST(TranscribeErrorTest, WithoutALabel) {
  EXPECT_EQ(TranscribeError::from_status(8, std::nullopt).message(), "backend error (status 8)");
  EXPECT_EQ(TranscribeError::from_status(-4, std::nullopt).message(), "unknown status (status -4)");
}

TEST(TranscribeErrorTest, BindingOwnKinds) {
  EXPECT_EQ(TranscribeError::interior_nul(3).to_string(),
            "string contains an interior NUL byte: nul byte found in provided data at position: 3");
  EXPECT_EQ(TranscribeError(Kind::ModelBusy, "x").to_string(), "model busy: x");
  EXPECT_EQ(TranscribeError(Kind::VersionMismatch, "y").to_string(), "native library version mismatch: y");
}

// The partial result is set before the copy is taken, and the copy must still hand it out, since
// errors get copied on their way to a caller.
TEST(TranscribeErrorTest, PartialResultsAreCopiedWithTheError) {
  TranscribeError e = TranscribeError::from_status(18, std::string("run"));
  RunResult partial;
  partial.text = "half";
  e.set_partial(partial);
  const TranscribeError copy = e;
  ASSERT_NE(copy.partial(), nullptr);
  EXPECT_EQ(copy.partial()->text, "half");
}

// An empty return value means the version is accepted, anything else is the message to show.
// Suffixes such as "-rc.1", "+abc" or a lone trailing dot are ignored, while "0.2" is too short to
// match and "v0.2.3" does not start with a digit.
TEST(VersionCheckTest, BaseVersionsMustMatch) {
  struct Case {
    const char* loaded;
    bool ok;
  };
  for (const Case& c :
       {Case{"0.2.3", true}, Case{"0.2.3-rc.1", true}, Case{"0.2.3.", true}, Case{"0.2.3+abc", true},
        Case{"0.2.4", false}, Case{"0.2", false}, Case{"v0.2.3", false}, Case{"", false}}) {
    EXPECT_EQ(compare_library_version(c.loaded).empty(), c.ok) << c.loaded;
  }
  // The message quotes the loaded version whole, suffix included, although only its base took part
  // in the comparison.
  EXPECT_EQ(
      compare_library_version("0.2.4-beta"),
      "loaded transcribe library is 0.2.4-beta, but these bindings were generated for 0.2.3 (base versions "
      "must match pre-1.0)");
  EXPECT_EQ(base_version("1.10.0..x"), "1.10.0");
  EXPECT_TRUE(check_library_version().empty());
}

TEST(OwnedTextTest, NullEmptyAndInvalidUtf8) {
  EXPECT_EQ(owned_text(nullptr), "");
  EXPECT_EQ(owned_text("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literals are split because a hex escape takes every hex digit that follows: "\xFFb" would
  // be read as one oversized escape.
  EXPECT_EQ(owned_text("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(owned_text("\xE2\x82"), "\xEF\xBF\xBD");  // a cut three-byte sequence is one replacement
  // Unlike E2 82, which begins a valid sequence, ED may not be followed by A0, so each of the
  // three bytes is replaced on its own.
  EXPECT_EQ(owned_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogates are invalid
}

}  // namespace
}  // namespace parlen
