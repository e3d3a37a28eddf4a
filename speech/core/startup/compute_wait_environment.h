// For a program that loads the speech library with dlopen: the same compute settings as the
// start-up re-execution of compute_wait_policy.cpp gives a program linked with it, put into
// this process's environment before the library (and with it libgomp and OpenBLAS) is loaded,
// whose constructors then read them. Nothing the user chose is changed.
#pragma once

namespace transcribe::startup {

void choose_compute_wait_in_environment();

}  // namespace transcribe::startup
