/*
 * Cuts a window's tokens into slices where two timestamps stand side by side, and turns the slices
 * into timed text, token lists and the distance to the next window. Without such a pair the whole
 * window is one slice. Timestamps count 20 ms units from the window's start, so window_start_ms is
 * added to get times in the recording. The text goes through the caller's decoder, and
 * append_segment_results then hands the segments on.
 */
#include "speech/models/whisper/segments.h"

#include <charconv>
#include <utility>

#include "speech/models/whisper/token_rules.h"

namespace transcribe::whisper {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string strip_ascii_blanks(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string segment_text(const std::vector<int32_t>& tokens, size_t from, size_t to, int32_t ts_begin,
                         int32_t vocab_size, const DecodeFn& decode) {
  std::vector<int32_t> text_ids;
  // A `to` past the end is cut to the token count.
  for (size_t i = from; i < to && i < tokens.size(); ++i) {
    if (is_text_token(tokens[i], ts_begin, vocab_size)) text_ids.push_back(tokens[i]);
  }
  if (text_ids.empty()) return {};
  return strip_ascii_blanks(decode(text_ids.data(), static_cast<int32_t>(text_ids.size())));
}

WindowSegments assemble_window_segments(const std::vector<int32_t>& tokens, const DecodeFn& decode,
                                        int64_t window_start_ms, int32_t window_frames, bool want_ts,
                                        int32_t ts_begin, int32_t vocab_size) {
  WindowSegments out;
  out.seek_advance = window_frames;
  const size_t n = tokens.size();
  auto is_ts = [&](size_t i) { return is_timestamp_token(tokens[i], ts_begin, vocab_size); };

  // A slice ends wherever two timestamps meet: the closing one of a segment and the
  // opening one of the next.
  std::vector<size_t> ends;
  // For b = ts_begin and tokens b, A, b+50, b+50, B, b+100 the pair at 2 and 3 gives one end, 3.
  // The lone closing timestamp then adds 6, so the slices are [0, 3) for 0 to 1000 ms and [3, 6)
  // for 1000 to 2000 ms.
  for (size_t i = 0; i + 1 < n; ++i) {
    if (is_ts(i) && is_ts(i + 1)) ends.push_back(i + 1);
  }
  const bool single_ending = n >= 2 && !is_ts(n - 2) && is_ts(n - 1);

  if (!ends.empty()) {
    if (single_ending) {
      ends.push_back(n);
    } else {
      ends.back() += 1;  // the last slice keeps its closing timestamp
    }
    size_t last = 0;
    for (size_t k = 0; k < ends.size(); ++k) {
      const size_t e = ends[k];
      const bool final_slice = k + 1 == ends.size();
      // A slice that does not open with a timestamp has no start time: it is dropped from both the
      // segments and the token lists.
      if (e <= last || !is_ts(last)) {
        last = e;
        continue;
      }
      // Index of the closing timestamp. The last slice was widened by one to take in both stamps
      // of its pair, so there the closing one is second from the end.
      const size_t j = (final_slice && !single_ending) ? e - 2 : e - 1;
      if (e < 2 && final_slice && !single_ending) {
        last = e;
        continue;
      }
      if (j < last || j >= n || !is_ts(j)) {
        last = e;
        continue;
      }
      if (want_ts) {
        WindowSegment seg;
        seg.t0_ms = window_start_ms + int64_t{tokens[last] - ts_begin} * 20;
        // A closing timestamp below the opening one gives a segment of zero length instead of a
        // negative one.
        seg.t1_ms =
            tokens[j] < tokens[last] ? seg.t0_ms : window_start_ms + int64_t{tokens[j] - ts_begin} * 20;
        seg.text = segment_text(tokens, last, e, ts_begin, vocab_size, decode);
        if (!seg.text.empty()) out.segments.push_back(std::move(seg));
      }
      // Kept even when want_ts is false or the text came out empty.
      out.segment_tokens.emplace_back(tokens.begin() + static_cast<std::ptrdiff_t>(last),
                                      tokens.begin() + static_cast<std::ptrdiff_t>(e));
      last = e;
    }
    if (!single_ending) {
      const size_t e = ends.back();
      // Tokens after the last pair are an unfinished segment, so the advance stops at that pair's
      // first stamp. For b, A, b+50, b+50, B it is 50 * 2 = 100 frames, and B is left out of this
      // window's slices.
      if (e >= 2 && e - 2 < n && is_ts(e - 2)) out.seek_advance = (tokens[e - 2] - ts_begin) * 2;
    }
    return out;
  }

  if (n >= 1) {
    // The full window in timestamp units, used when no later timestamp is found: 3000 frames give
    // 1500 units, or 30000 ms.
    int32_t duration = window_frames / 2;
    for (size_t i = n; i-- > 0;) {
      // The last timestamp wins; ts_begin itself is passed over because it would make the duration
      // zero. The seek advance stays the whole window either way.
      if (is_ts(i) && tokens[i] != ts_begin) {
        duration = tokens[i] - ts_begin;
        break;
      }
    }
    if (want_ts) {
      WindowSegment seg;
      seg.t0_ms = window_start_ms;
      seg.t1_ms = window_start_ms + int64_t{duration} * 20;
      seg.text = segment_text(tokens, 0, n, ts_begin, vocab_size, decode);
      if (!seg.text.empty()) out.segments.push_back(std::move(seg));
    }
    out.segment_tokens.push_back(tokens);
  }
  return out;
}

std::string timestamp_marker(int64_t units) {
  // Whole hundredths, so no float formatting (and no locale) is involved: 0.02 s a step.
  const int64_t hundredths = units * 2;
  // Enough for any int64_t with its sign, so the conversion cannot run out of room.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, hundredths / 100);
  std::string marker = "<|";
  marker.append(digits, ec == std::errc() ? end : digits);
  // 3 units are 6 hundredths and give "<|0.06|>", 75 units give "<|1.50|>". Units must not be
  // negative, or the digits below would not be digits.
  const int64_t rest = hundredths % 100;
  marker += '.';
  marker += static_cast<char>('0' + rest / 10);
  marker += static_cast<char>('0' + rest % 10);
  marker += "|>";
  return marker;
}

std::string render_raw_text(const DecodeFn& decode, const std::vector<int32_t>& tokens, int32_t ts_begin) {
  std::string out;
  std::vector<int32_t> run;
  // Ids between two timestamps are decoded in one call, since a UTF-8 character can be spread over
  // several tokens.
  auto flush = [&]() {
    if (!run.empty()) out += decode(run.data(), static_cast<int32_t>(run.size()));
    run.clear();
  };
  for (int32_t t : tokens) {
    if (t >= ts_begin) {
      // The pending text must go out before the marker to keep the token order.
      flush();
      out += timestamp_marker(int64_t{t} - ts_begin);
    } else {
      run.push_back(t);
    }
  }
  flush();
  return out;
}

void append_segment_results(std::vector<WindowSegment>& segments, std::vector<SegmentResult>& out) {
  for (WindowSegment& seg : segments) {
    SegmentResult r;
    // The source segments stay in their vector with their text moved out, so the caller should not
    // read it again.
    r.text = std::move(seg.text);
    r.t0_ms = seg.t0_ms;
    r.t1_ms = seg.t1_ms;
    out.push_back(std::move(r));
  }
}

}  // namespace transcribe::whisper
