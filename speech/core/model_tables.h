// The file-wide records every family reads before its own keys: the capabilities and
// languages the file announces, and its tokenizer.
#pragma once

#include "speech/include/transcribe.h"

struct transcribe_model;

namespace transcribe {

struct ModelMeta;
struct Tokenizer;

// Reads them onto `model` and, unless null, into `tokenizer`; the first failing read's status.
transcribe_status read_model_tables(const ModelMeta* meta, transcribe_model& model, Tokenizer* tokenizer);

}  // namespace transcribe
