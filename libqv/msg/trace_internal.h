// Library-internal side of API tracing: start from the environment (library
// open), stop (the last library close), and the reset and settings view
// that have no caller inside the library.
#pragma once

#include <cstdio>

#include "vexa_internal.h"

namespace vexa::trace {

// Starts tracing from "_QV_TRACING_MODULES" and "_QV_TRACING_FILE" with the
// library banner; the status of _vexaTrace_Init.
vexaStatus startFromEnvironment(const char* banner);

// Switches tracing off and closes the trace file (not standard output or
// standard error); the module flags and filters stay.
void stop();

// Switches every module off and frees every filter with its pattern texts.
void resetModules();

// Writes where the output goes and each module's flag and patterns:
// "Output directed to: stderr", then "Mod\tVal\tFilter" and a line per
// module. Standard error unless another stream is given.
void showSettings(FILE* out = stderr);

}  // namespace vexa::trace
