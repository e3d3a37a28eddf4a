// Streams: the state machine around the architecture's stream slots, and the text
// stabilisation that splits each hypothesis into committed and pending text.

#include "speech/core/stream.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "speech/core/contain.h"
#include "speech/core/progress.h"
#include "speech/core/run.h"
#include "speech/core/session_graph.h"
#include "speech/core/transcript_bound.h"

namespace transcribe {

// Architectures named here decide by themselves how much is stable, through the stable_* counts in
// the session; the others have their recent hypotheses compared. uses_stable_counts matches the
// name exactly and looks at nothing else of an entry.
const StabilityStyle FAMILY_STABILITY_TABLE[] = {
    {"parakeet", 2},
    {"moonshine_streaming", 1},
};
const size_t FAMILY_STABILITY_TABLE_SIZE = std::size(FAMILY_STABILITY_TABLE);

namespace {

// Bytes 0x80 to 0xBF occur in UTF-8 only inside a character, never as its first byte, so a cut in
// front of one would split the character.
bool is_continuation(unsigned char byte) {
  return byte >= 0x80 && byte <= 0xBF;
}

// Moves `pos` back to the start of the UTF-8 character it falls in.
size_t back_to_boundary(const std::string& text, size_t pos) {
  // A position at or past the end becomes the text's size, which counts as a boundary and is
  // returned as it is. In "é" (C3 A9) position 1 falls on A9 and moves back to 0.
  pos = std::min(pos, text.size());
  while (pos > 0 && pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) --pos;
  return pos;
}

// Counts equal bytes, so the result may lie inside a character: "é" and "è" share their first byte
// and give 1. Callers pass it through back_to_boundary before they cut there.
size_t common_prefix(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool uses_stable_counts(const transcribe_session* s) {
  const char* name = (s->model != nullptr && s->model->ops != nullptr) ? s->model->ops->name : nullptr;
  if (name == nullptr) return false;
  for (const StabilityStyle& entry : FAMILY_STABILITY_TABLE) {
    if (std::strcmp(entry.architecture, name) == 0) return true;
  }
  return false;
}

// Turns the counts into a byte length of `text`. Token counts come first, since token texts can be
// joined and matched against the text. Word and segment counts are used only when no token is
// stable, and they give the whole text or nothing. The result may still fall inside a character;
// stream_stabilize_text moves it back.
size_t stable_by_counts(const transcribe_session* s, const std::string& text) {
  const size_t length = text.size();
  if (s->stable_tokens >= 1) {
    if (s->tokens.empty()) return 0;
    const size_t k = std::min(static_cast<size_t>(s->stable_tokens), s->tokens.size());
    std::string prefix;
    for (size_t i = 0; i < k; ++i) prefix += s->tokens[i].text;
    // Token texts often carry the space before their word, while the text may start without it.
    // Tokens " Hel" and "lo" against the text "Hello" would share no byte; with the space dropped
    // the prefix is 5 bytes long and matches.
    if (!prefix.empty() && prefix[0] == ' ' && (text.empty() || text[0] != ' ')) prefix.erase(0, 1);
    if (starts_with(text, prefix)) return prefix.size();
    // The joined tokens differ from the text somewhere, so only the part they share is stable. If
    // the whole text is used up first, all of it is.
    const size_t common = common_prefix(text, prefix);
    return common == length ? length : back_to_boundary(text, common);
  }
  // No byte offset is worked out for a word or a segment, so a partial count commits nothing: 3
  // stable words of 3 give the full length, 2 of 3 give 0.
  const bool words_cover = s->stable_words > 0 && static_cast<size_t>(s->stable_words) >= s->words.size();
  const bool segments_cover =
      s->stable_segments > 0 && static_cast<size_t>(s->stable_segments) >= s->segments.size();
  return (words_cover || segments_cover) ? length : 0;
}

// A prefix is stable once the last `depth` hypotheses agree on it; 0 stands for a depth of 3, and
// 1 accepts each hypothesis at once. Each call records a hypothesis, so it must run once per feed:
// a second call with the same text would count as another agreement.
size_t stable_by_agreement(transcribe_session* s, const std::string& text) {
  const size_t depth = s->agreement_depth == 0 ? 3 : static_cast<size_t>(s->agreement_depth);
  const size_t length = text.size();
  if (depth == 1) return length;
  s->hypotheses.push_back(text);
  while (s->hypotheses.size() > depth) s->hypotheses.pop_front();
  // Too few hypotheses to agree yet: at depth 3 the first two feeds commit nothing.
  if (s->hypotheses.size() < depth) return 0;
  const std::string& oldest = s->hypotheses.front();
  // The oldest hypothesis is the yardstick, as a prefix shared by all cannot be longer than it.
  // With "the cat", "the cat sat" and "the car" the agreed lengths are 7, 7 and 6, so 6 bytes
  // ("the ca") are stable.
  size_t stable = oldest.size();
  for (const std::string& h : s->hypotheses) {
    const size_t agreed =
        starts_with(h, oldest) ? oldest.size() : back_to_boundary(oldest, common_prefix(oldest, h));
    stable = std::min(stable, agreed);
  }
  return stable >= length ? length : back_to_boundary(text, stable);
}

void fill_update_header(transcribe_stream_update* update) {
  if (update == nullptr) return;
  const uint64_t caller_size = update->struct_size;
  // Clears no more than the caller's own struct holds, which may be shorter than this build's. The
  // size is saved before and put back after, because clearing wipes it too and stream_fill_update
  // still needs it.
  std::memset(static_cast<void*>(update), 0,
              static_cast<size_t>(std::min<uint64_t>(caller_size, sizeof *update)));
  update->struct_size = caller_size;
}

// Feed and finalize accept only an active stream, so after this both refuse until a new begin; a
// reset makes the stream idle again.
void fail_stream(transcribe_session* s, transcribe_status status) {
  s->stream_state = kStreamFailed;
  s->stream_status = status;
}

// The stream's text held to the bound of the audio fed so far (transcript_bound.h); the
// stream goes on, its text cut, and says so once.
void bound_stream_transcript(transcribe_session* s) {
  const int64_t fed_ms = samples_to_ms(s, s->stream_samples);
  // The bound is applied first and on each call, even when the text was cut before; the flag only
  // keeps the warning to one per stream. transcribe_stream_begin clears it.
  if (!bound_session_transcript(s, fed_ms) || s->truncated) return;
  s->truncated = true;
  log_printf(TRANSCRIBE_LOG_WARN,
             "transcribe_stream: the text of %lld ms of audio passed %zu bytes and was cut there",
             static_cast<long long>(fed_ms), transcript_byte_bound(fed_ms));
}

}  // namespace

// Splits the session's text into committed and pending. While the stream runs, committed text only
// grows at its end and is never taken back, even if a later hypothesis disagrees with it. The
// final call settles what is left and empties pending.
StabilizeResult stream_stabilize_text(transcribe_session* s, bool final) {
  const std::string old_committed = s->committed;
  const std::string old_pending = s->pending;
  const std::string& text = s->text;
  const size_t length = text.size();
  StabilizeResult result;
  bool committed_decided = false;

  // Without a valid result there is nothing to show as pending, but what was committed stays.
  if (!s->valid) {
    s->pending.clear();
  } else if (!final) {
    size_t candidate = 0;
    // In this mode nothing is committed before the final call, so the text stays pending
    // throughout.
    if (s->stability_mode == 1) {
      candidate = 0;
    } else if (uses_stable_counts(s)) {
      candidate = stable_by_counts(s, text);
    } else {
      candidate = stable_by_agreement(s, text);
    }
    const size_t previous = back_to_boundary(text, std::min<uint64_t>(s->stable_len, length));
    const size_t next = back_to_boundary(text, std::min(candidate, length));
    // Commits only when the new prefix is longer, the committed text ends exactly at the old
    // stable length, and the text still begins with it. With "the ca" committed, the text "the cat
    // sat" and a candidate of 7, just "t" is appended. If a hypothesis changed the committed part,
    // nothing moves.
    if (next > previous && s->committed.size() == previous && starts_with(text, s->committed)) {
      s->committed.append(text, previous, next - previous);
      s->stable_len = next;
      result.committed_changed = true;
      committed_decided = true;
    }
    // Pending starts at the stable length even when the text before it was revised: with "the cat
    // " committed and the text now "the bat sat", pending is "sat". Committed and pending joined
    // therefore need not equal the text.
    const size_t from = back_to_boundary(text, std::min<uint64_t>(s->stable_len, length));
    s->pending = text.substr(from);
  } else {
    // Text already committed is only extended here. If the final text no longer begins with it, it
    // stays as it was. With nothing committed, or in the mode that waits for the end, the whole
    // final text is taken.
    if (s->stability_mode != 1 && !s->committed.empty()) {
      if (starts_with(text, s->committed) && text.size() > s->committed.size()) {
        s->committed.append(text, s->committed.size(), std::string::npos);
        result.committed_changed = true;
      }
    } else if (s->committed != text) {
      s->committed = text;
      result.committed_changed = true;
    }
    committed_decided = true;
    s->stable_len = length;
    s->pending.clear();
  }

  if (!committed_decided) result.committed_changed = s->committed != old_committed;
  result.pending_changed = s->pending != old_pending;
  return result;
}

// Raises the revision at most once per call of the API. The architecture's slot may have raised it
// already, which shows as a difference from `previous_revision`: from 4, a slot that left 4 gets 5
// here, and one that set 5 keeps 5.
void stream_fill_update(transcribe_session* s, transcribe_stream_update* update, int32_t previous_revision,
                        const std::string& previous_text, bool previous_valid, bool committed_changed,
                        bool pending_changed) {
  const bool changed =
      s->valid != previous_valid || s->text != previous_text || committed_changed || pending_changed;
  if (changed) {
    if (s->revision == previous_revision) ++s->revision;
    if (update != nullptr) update->changed = 1;
  } else if (update != nullptr) {
    // The text is the same, but the slot itself reported a change (stream_report_progress), so
    // this too needs a new revision.
    if (update->changed == 1) {
      if (s->revision == previous_revision) ++s->revision;
    } else {
      update->changed = s->revision != previous_revision ? 1 : 0;
    }
  }
  // The revision above is kept up even for a caller that passes no update.
  if (update == nullptr) return;
  update->revision = s->revision;
  // The smallest accepted struct, 40 bytes, ends before these two flags; each is written only if
  // the caller's struct reaches it.
  if (update->struct_size >= 41) update->committed_changed = committed_changed ? 1 : 0;
  if (update->struct_size >= 42) update->pending_changed = pending_changed ? 1 : 0;
}

void stream_report_progress(const transcribe_session& s, transcribe_stream_update* update, bool changed) {
  if (update == nullptr) return;
  update->changed = changed ? 1 : 0;
  update->revision = s.revision;
  update->audio_ms = s.audio_fed_us / 1000;
  update->processed_ms = s.audio_processed_us / 1000;
  // Taken from the microseconds, not from the two rounded values: 2000 fed and 1999 processed give
  // 2 ms and 1 ms, but a lag of 0.
  update->lag_ms = (s.audio_fed_us - s.audio_processed_us) / 1000;
}

// Declares all audio processed and everything recognised stable. With the counts at their full
// sizes, stable_by_counts joins all the tokens, or, when there are none, finds the words or
// segments covered.
void stream_commit_all(transcribe_session& s) {
  s.audio_processed_us = s.audio_fed_us;
  s.stable_tokens = static_cast<int32_t>(s.tokens.size());
  s.stable_words = static_cast<int32_t>(s.words.size());
  s.stable_segments = static_cast<int32_t>(s.segments.size());
}

}  // namespace transcribe

using transcribe::contain_status;

extern "C" {

// Checks everything about the request before it touches the session, so a refused begin leaves the
// earlier results and state in place. Only then are results cleared and the slot started; if the
// slot fails, the stream is marked failed.
transcribe_status transcribe_stream_begin(transcribe_session* s, const transcribe_run_params* run_params,
                                          const transcribe_stream_params* stream_params) {
  if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_run_params run_defaults;
  transcribe_run_params_init(&run_defaults);
  transcribe_stream_params stream_defaults;
  transcribe_stream_params_init(&stream_defaults);
  const transcribe_run_params* rp = run_params != nullptr ? run_params : &run_defaults;
  const transcribe_stream_params* sp = stream_params != nullptr ? stream_params : &stream_defaults;
  if (rp->struct_size < 68) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (sp->struct_size < 16) return TRANSCRIBE_ERR_STRUCT_SIZE;

  transcribe_stream_params stream;
  transcribe_stream_params_init(&stream);
  stream.ext = sp->ext;
  // A shorter struct from the caller ends before these fields; they then keep their defaults.
  if (sp->struct_size >= 20) stream.stability_mode = sp->stability_mode;
  if (sp->struct_size >= 24) stream.agreement_depth = sp->agreement_depth;
  // The cast lets one comparison refuse negative values too: -1 becomes 4294967295.
  if (static_cast<uint32_t>(stream.stability_mode) > 2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (static_cast<uint32_t>(stream.agreement_depth) > 32) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->stream_state == transcribe::kStreamActive) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  transcribe_model* model = s->model;
  const transcribe_arch_ops* ops = model != nullptr ? model->ops : nullptr;
  // Begin, feed and finalize must all be there; the validate and reset slots are optional and
  // tested where they are called.
  if (ops == nullptr || model->capabilities.streaming != 1 || ops->stream_begin == nullptr ||
      ops->stream_feed == nullptr || ops->stream_finalize == nullptr) {
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }

  // A private copy of the run parameters: bytes the caller did not build count as
  // defaults, the language codes point at the session's copies, no extension.
  transcribe_run_params run;
  transcribe_run_params_init(&run);
  std::memcpy(&run, rp, static_cast<size_t>(std::min<uint64_t>(rp->struct_size, sizeof run)));
  // The copy brought the caller's size along; the struct is now complete, with defaults behind the
  // caller's bytes.
  run.struct_size = sizeof run;

  transcribe_status status = transcribe::validate_run_request(s, &run);
  if (status != TRANSCRIBE_OK) return status;
  if (run.task == TRANSCRIBE_TASK_TRANSLATE) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
  if (stream.ext != nullptr) {
    const auto* header = static_cast<const transcribe_ext_header*>(stream.ext);
    if (header->struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    // An architecture without a check takes no extension at all.
    if (ops->ext_check == nullptr || !ops->ext_check(model, TRANSCRIBE_EXT_STREAM, header->ext_type)) {
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  transcribe::warn_unsupported_toggles(model, &run);

  return contain_status("transcribe_stream_begin", [&]() -> transcribe_status {
    if (ops->stream_validate != nullptr) {
      transcribe_status validated = ops->stream_validate(s, &run, &stream);
      if (validated != TRANSCRIBE_OK) return validated;
    }
    transcribe::session_clear_results(s);
    s->truncated = false;
    s->aborted = false;
    s->frontend_us = s->encode_us = s->decode_us = 0;
    s->stream_state = transcribe::kStreamActive;
    s->stream_samples = 0;
    s->stability_mode = stream.stability_mode;
    s->agreement_depth = stream.agreement_depth;
    s->stream_language = run.language != nullptr ? run.language : "";
    s->stream_target = run.target_language != nullptr ? run.target_language : "";
    // The slot gets pointers into the session's strings, which outlive this call as the caller's
    // need not. Null stays null, so that no choice is not mistaken for an empty code.
    run.language = run.language != nullptr ? s->stream_language.c_str() : nullptr;
    run.target_language = run.target_language != nullptr ? s->stream_target.c_str() : nullptr;
    run.ext = nullptr;
    transcribe_status begun = ops->stream_begin(s, &run, &stream);
    if (begun != TRANSCRIBE_OK) transcribe::fail_stream(s, begun);
    return begun;
  });
}

// Runs the slot on the new samples, bounds the text, splits it and reports what changed, in that
// order. A failure of the slot ends the stream.
transcribe_status transcribe_stream_feed(transcribe_session* s, const float* samples, int32_t n_samples,
                                         transcribe_stream_update* update) {
  if (update != nullptr) {
    if (update->struct_size < 40) return TRANSCRIBE_ERR_STRUCT_SIZE;
    transcribe::fill_update_header(update);
  }
  if (s == nullptr || samples == nullptr || n_samples < 1 || s->stream_state != transcribe::kStreamActive) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const transcribe_arch_ops* ops = s->model != nullptr ? s->model->ops : nullptr;
  if (ops == nullptr || ops->stream_feed == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  return contain_status("transcribe_stream_feed", [&]() -> transcribe_status {
    // Taken before the slot runs, because it may change all three, and stream_fill_update compares
    // against them.
    const int32_t previous_revision = s->revision;
    const std::string previous_text = s->text;
    const bool previous_valid = s->valid;
    // Counted before the slot runs, so that the text bound includes the audio that this text comes
    // from.
    s->stream_samples += n_samples;
    transcribe_status status = transcribe::stopped_or(*s, ops->stream_feed(s, samples, n_samples, update));
    if (status != TRANSCRIBE_OK) {
      transcribe::fail_stream(s, status);
      return status;
    }
    // Must come before the split, or text about to be cut off could be committed.
    transcribe::bound_stream_transcript(s);
    const transcribe::StabilizeResult changes = transcribe::stream_stabilize_text(s, false);
    // Nothing is committed in this mode before the end, so the counts, and the processed time
    // below, must not suggest otherwise.
    if (s->stability_mode == 1) s->stable_segments = s->stable_words = s->stable_tokens = 0;
    transcribe::stream_fill_update(s, update, previous_revision, previous_text, previous_valid,
                                   changes.committed_changed, changes.pending_changed);
    if (s->stability_mode == 1 && update != nullptr) update->processed_ms = 0;
    return TRANSCRIBE_OK;
  });
}

transcribe_status transcribe_stream_finalize(transcribe_session* s, transcribe_stream_update* update) {
  if (update != nullptr) {
    if (update->struct_size < 40) return TRANSCRIBE_ERR_STRUCT_SIZE;
    transcribe::fill_update_header(update);
  }
  if (s == nullptr || s->stream_state != transcribe::kStreamActive) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_arch_ops* ops = s->model != nullptr ? s->model->ops : nullptr;
  if (ops == nullptr || ops->stream_finalize == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  return contain_status("transcribe_stream_finalize", [&]() -> transcribe_status {
    const int32_t previous_revision = s->revision;
    const std::string previous_text = s->text;
    const bool previous_valid = s->valid;
    transcribe_status status = transcribe::stopped_or(*s, ops->stream_finalize(s, update));
    // Set before the status is looked at, so a failed finalize reports itself as final too.
    if (update != nullptr) update->is_final = 1;
    if (status != TRANSCRIBE_OK) {
      transcribe::fail_stream(s, status);
      return status;
    }
    transcribe::bound_stream_transcript(s);
    const transcribe::StabilizeResult changes = transcribe::stream_stabilize_text(s, true);
    transcribe::stream_fill_update(s, update, previous_revision, previous_text, previous_valid,
                                   changes.committed_changed, changes.pending_changed);
    // Reached only on success; from here feed and finalize refuse, and a new begin is accepted.
    s->stream_state = transcribe::kStreamFinalized;
    return TRANSCRIBE_OK;
  });
}

// Works in any state, also on an active or failed stream. If the slot throws, the exception is
// logged, since there is no status to return and it must not reach a C caller; results and state
// then stay as they were.
void transcribe_stream_reset(transcribe_session* s) {
  if (s == nullptr) return;
  const transcribe_arch_ops* ops = s->model != nullptr ? s->model->ops : nullptr;
  constexpr const char* kEntry = "transcribe_stream_reset";
  try {
    if (ops != nullptr && ops->stream_reset != nullptr) ops->stream_reset(s);
  } catch (const std::exception& e) {
    transcribe::log_printf(TRANSCRIBE_LOG_WARN, "%s: caught backend exception during teardown: %s", kEntry,
                           e.what());
    return;
  } catch (...) {
    transcribe::log_printf(TRANSCRIBE_LOG_WARN, "%s: caught unknown backend exception during teardown",
                           kEntry);
    return;
  }
  transcribe::session_clear_results(s);
  s->stream_state = transcribe::kStreamIdle;
  s->aborted = false;
}

// The view points into the session's own strings, so it holds only until the next call that
// changes them, such as a feed or a reset. Without a session or a valid result it is filled with
// empty strings and zero lengths, and the call still succeeds.
transcribe_status transcribe_stream_get_text(const transcribe_session* s, transcribe_stream_text* view) {
  if (view == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (view->struct_size < 64) return TRANSCRIBE_ERR_STRUCT_SIZE;
  const bool readable = s != nullptr && s->valid;
  view->text = readable ? s->text.c_str() : "";
  view->text_len = readable ? s->text.size() : 0;
  view->committed = readable ? s->committed.c_str() : "";
  view->committed_len = readable ? s->committed.size() : 0;
  view->pending = readable ? s->pending.c_str() : "";
  view->pending_len = readable ? s->pending.size() : 0;
  // A later hypothesis can be shorter than what was stable: a stable length of 8 with a text of 5
  // bytes is given as 5.
  view->stable_len = readable ? std::min<uint64_t>(s->text.size(), s->stable_len) : 0;
  return TRANSCRIBE_OK;
}

}  // extern "C"
