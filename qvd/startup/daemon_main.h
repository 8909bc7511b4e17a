// The daemon program's entry point, shared by every daemon build: each
// build's main passes its services.
#pragma once

#include "build_services.h"

namespace vexa::qvd {

// Exit code 0 after an orderly stop, 1 when the options or the start-up
// fail.
int daemonMain(int argc, const char* const* argv, const DaemonBuild& build);

}  // namespace vexa::qvd
