// The command line and start-up that the example publisher and subscriber
// share: the transport options, the in-process daemon's parameters, the
// library open and the transport to the daemon.
#pragma once

#include "vexa.h"

// The transport's service, network and daemon specifications (null when
// not given, so the library's defaults apply) and the index of the first
// word that is not an option.
struct SendOptions {
  const char* service = nullptr;
  const char* network = nullptr;
  const char* daemon = nullptr;
  int first = 1;
};

// Reads the options "-service", "-network" and "-daemon" from the front of
// the command line. Fewer than minimumWords words (the program name
// counted) or an unknown option prints the usage text to the standard
// error stream and exits with 1.
SendOptions sendParseOptions(int argc, char** argv, int minimumWords, const char* usage);

// Sets the in-process daemon's parameters when the library carries one,
// opens the library and creates the transport described by options, named
// by the program. openFailure is the message format for a failed open.
// Any failure is reported on the standard error stream and exits with 1.
vexaTransport sendOpenTransport(const char* program, const SendOptions& options,
                                const char* openFailure);
