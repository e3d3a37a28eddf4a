// Checks of a family's session opening that the families with a decoder cache share: the
// cache's storage type and the attention switches at each flash choice and the refusal of another family's
// model.
#pragma once

#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

#include "ggml.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/loaded_file.h"

namespace speech_test {

// Opens a session on `model` at each flash choice and expects its cache (`kv`) stored as F16
// unless flash attention is off, holding `initial_positions`, and `check` to hold on it.
template <class Session>
void expect_cache_follows_flash_choice(transcribe_model* model, int64_t initial_positions,
                                       const std::function<void(const Session&)>& check) {
  for (int32_t flash : {TRANSCRIBE_FLASH_AUTO, TRANSCRIBE_FLASH_OFF, TRANSCRIBE_FLASH_ON}) {
    SCOPED_TRACE(flash);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.flash_attn = flash;
    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
    const auto& s = *static_cast<const Session*>(session);
    EXPECT_EQ(s.kv.k->type, flash == TRANSCRIBE_FLASH_OFF ? GGML_TYPE_F32 : GGML_TYPE_F16);
    EXPECT_EQ(s.kv.n_ctx, initial_positions);
    check(s);
    transcribe_session_free(session);
  }
}

// Loads the family fixture `tiny` and expects of its sessions what
// `expect_cache_follows_flash_choice` does, with the encoder's and the decoder's flash switches
// at their defaults `encoder_flash` and `decoder_flash`, and `check` (when given) to hold.
template <class Session, class Tiny>
void expect_fixture_cache_follows_flash_choice(const Tiny& tiny, int64_t initial_positions,
                                               bool encoder_flash, bool decoder_flash,
                                               const std::function<void(const Session&)>& check = {}) {
  LoadedFile l;
  load_fixture(l, tiny);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  expect_cache_follows_flash_choice<Session>(l.model, initial_positions, [&](const Session& s) {
    EXPECT_EQ(s.encoder_use_flash, encoder_flash);
    EXPECT_EQ(s.decoder_use_flash, decoder_flash);
    if (check) check(s);
  });
}

using SessionInit = transcribe_status (*)(transcribe_model*, const transcribe_session_params*,
                                          transcribe_session**);

// Expects a family's `session_init` to refuse a model of another family without a session.
void expect_refuses_another_familys_model(SessionInit session_init);

}  // namespace speech_test
