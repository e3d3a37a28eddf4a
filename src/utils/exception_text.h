#pragma once
// The text a failed task reports for what it threw: the exception's own message, or
// "unknown panic" for something that is not a std::exception.

#include <exception>
#include <string>

namespace parlen {

std::string exception_text(std::exception_ptr error);

}  // namespace parlen
