#include "src/managers/transcription/long_audio.h"

#include <algorithm>
#include <cstdint>

#include "src/audio_toolkit/vad/builtin_vad.h"

namespace parlen {
namespace {

constexpr size_t kFrame = vad::BuiltinVad::kFrameSize;

// Whether each whole frame of the recording is voiced; a frame the detector refuses (a
// non-finite sample) counts as voiced so that no cut is placed in it.
std::vector<bool> voiced_frames(std::span<const float> samples) {
  vad::BuiltinVad detector;
  std::vector<bool> voiced(samples.size() / kFrame, true);
  for (size_t f = 0; f < voiced.size(); ++f) {
    auto frame = detector.push_frame(samples.subspan(f * kFrame, kFrame));
    voiced[f] = !frame.ok() || frame.value().speech;
  }
  return voiced;
}

// An unvoiced run this long is a pause between words wherever it falls, so a cut may go to the
// one nearest where it is wanted rather than to the single longest: pauses of one length recur
// through speech, and the longest of them is otherwise the first one met.
constexpr size_t kRestfulPauseFrames = 16000 / 4 / kFrame;  // a quarter of a second

// The middle sample of an unvoiced run of whole frames inside [lo, hi), or 0 when that stretch
// holds no unvoiced frame: of the runs at least as long as the longest one or a restful pause,
// whichever is shorter, the one whose middle is nearest `target`.
size_t quiet_cut(const std::vector<bool>& voiced, size_t lo, size_t hi, size_t target) {
  const size_t first = (lo + kFrame - 1) / kFrame;
  const size_t last = std::min(hi / kFrame, voiced.size());  // one past the last whole frame
  struct Run {
    size_t start;
    size_t len;
  };
  std::vector<Run> runs;
  size_t longest = 0;
  for (size_t f = first; f < last; ++f) {
    if (voiced[f]) continue;
    if (runs.empty() || runs.back().start + runs.back().len != f) runs.push_back({f, 0});
    longest = std::max(longest, ++runs.back().len);
  }
  const size_t enough = std::min(longest, kRestfulPauseFrames);
  size_t best = 0;
  size_t best_distance = SIZE_MAX;
  for (const Run& run : runs) {
    if (run.len < enough) continue;
    const size_t middle = (run.start * kFrame + (run.start + run.len) * kFrame) / 2;
    const size_t distance = middle > target ? middle - target : target - middle;
    if (distance < best_distance) {
      best = middle;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace

std::vector<SamplePiece> split_at_quiet_points(std::span<const float> samples, size_t max_samples) {
  const size_t n = samples.size();
  if (max_samples == 0 || n <= max_samples) return {SamplePiece{0, n}};
  const std::vector<bool> voiced = voiced_frames(samples);
  std::vector<SamplePiece> pieces;
  size_t begin = 0;
  while (n - begin > max_samples) {
    // Both this piece and what follows keep at least half a window.
    const size_t lo = begin + max_samples / 2;
    const size_t hi = std::min(begin + max_samples, n - max_samples / 2);
    size_t cut = quiet_cut(voiced, lo, hi, hi);
    if (cut <= begin || cut > begin + max_samples) cut = begin + std::min(max_samples, (n - begin) / 2);
    pieces.push_back({begin, cut});
    begin = cut;
  }
  pieces.push_back({begin, n});
  return pieces;
}

std::optional<size_t> halve_at_quiet_point(std::span<const float> samples, SamplePiece piece,
                                           size_t min_samples) {
  const size_t n = piece.end - piece.begin;
  const size_t margin = std::max(n / 4, min_samples);
  if (n < 2 || n < 2 * margin) return std::nullopt;
  const std::vector<bool> voiced = voiced_frames(samples.subspan(piece.begin, n));
  const size_t cut = quiet_cut(voiced, margin, n - margin, n / 2);
  return piece.begin + (cut == 0 ? n / 2 : cut);
}

}  // namespace parlen
