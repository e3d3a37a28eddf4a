/*
 * Rethrows the stored exception to learn its type; `error` must not be null.
 */
#include "src/utils/exception_text.h"

namespace parlen {

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace parlen
