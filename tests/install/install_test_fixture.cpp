// Writes what the install test hands the installed program: the smallest English whisper model
// as FOLDER/tiny-whisper.gguf and 1.5 s of test audio as FOLDER/tone.wav (16 kHz mono).

#include <cstdio>
#include <filesystem>

#include "tests/speech/models/whisper/whisper_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  namespace whisper = ::whisper_test;
  const std::filesystem::path folder = argv[1];
  if (!whisper::write_gguf(whisper::smallest_english_whisper(), (folder / "tiny-whisper.gguf").string()) ||
      !whisper::write_wav16((folder / "tone.wav").string(), whisper::test_audio(1.5))) {
    std::fprintf(stderr, "could not write the model and the audio into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
