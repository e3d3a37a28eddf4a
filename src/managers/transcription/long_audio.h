#pragma once
// Cutting a recording longer than a model's window into pieces the model can take whole,
// at the quietest stretch the lightweight voice-activity detector finds near each limit, so
// that no word is cut in two where a pause was there to cut at.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace parlen {

// Samples [begin, end) of the recording.
struct SamplePiece {
  size_t begin = 0;
  size_t end = 0;
};

// One piece when the recording holds at most `max_samples`; otherwise pieces of at most
// `max_samples` and, when `max_samples` is at least two detector frames, at least half of it,
// each cut in the middle of a pause of its second half: the latest of the longest there, where
// a quarter of a second counts as long (halfway through what is left when that half holds no
// unvoiced frame). Together they cover the recording in order.
std::vector<SamplePiece> split_at_quiet_points(std::span<const float> samples, size_t max_samples);

// Where to cut `piece` of the recording in two: the middle of the pause of its middle half
// nearest its middle, of the longest there, where a quarter of a second counts as long (its
// middle when that half holds no unvoiced frame), each side keeping at least
// `min_samples`. None when the piece is too short to leave two sides that long.
std::optional<size_t> halve_at_quiet_point(std::span<const float> samples, SamplePiece piece,
                                           size_t min_samples);

}  // namespace parlen
