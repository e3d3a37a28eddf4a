/*
 * Builds an error's display text: a prefix chosen by its kind before the detail, or the detail
 * alone for I/O errors.
 */
#include "engines/onnx_runtime/onnx_error.h"

namespace parlen::onnx {

std::string OnnxEngineError::display() const {
  switch (kind_) {
    case Kind::ModelNotFound:
      return "model not found: " + detail_;
    case Kind::Inference:
      return "inference error: " + detail_;
    case Kind::Config:
      return "config error: " + detail_;
    case Kind::Io:
      return detail_;
  }
  return detail_;
}

}  // namespace parlen::onnx
