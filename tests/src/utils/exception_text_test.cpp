/*
 * Checks the text drawn from an exception pointer: what() for standard exceptions, a fixed
 * fallback for other thrown values such as an int.
 */
#include "src/utils/exception_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace parlen {
namespace {

TEST(ExceptionText, TheExceptionsMessageOrUnknownPanic) {
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("disk full"))), "disk full");
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::bad_alloc())), std::bad_alloc().what());
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown panic");
}

}  // namespace
}  // namespace parlen
