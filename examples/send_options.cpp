// Option parsing and start-up shared by vexasend and vexalisten. Each
// option takes the word after it, so an option word in the last place is
// not an option but the first subject.
#include "send_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void usageExit(const char* usage) {
  std::fputs(usage, stderr);
  std::exit(1);
}

// The specification an option word sets, or null for an unknown option.
const char** optionTarget(SendOptions& options, const char* word) {
  if (std::strcmp(word, "-service") == 0) return &options.service;
  if (std::strcmp(word, "-network") == 0) return &options.network;
  if (std::strcmp(word, "-daemon") == 0) return &options.daemon;
  return nullptr;
}

[[noreturn]] void failExit(const char* format, const char* program, vexaStatus status) {
  std::fprintf(stderr, format, program, vexaStatus_GetText(status));
  std::exit(1);
}

// The in-process daemon keeps its data for 3 seconds after the last send.
void setInProcessParameters(const char* program) {
  if (vexa_IsEMBD() != 1) return;
  const char* parameters[] = {"-reliability", "3"};
  vexaStatus status = vexa_SetQVParameters(2, parameters);
  if (status != VEXA_SUCCESS)
    failExit("%s: Failed to set NOX/Velorin parameters for EMBD: %s\n", program, status);
}

}  // namespace

SendOptions sendParseOptions(int argc, char** argv, int minimumWords, const char* usage) {
  if (argc < minimumWords) usageExit(usage);
  SendOptions options;
  int at = 1;
  while (at + 1 < argc && argv[at][0] == '-') {
    const char** target = optionTarget(options, argv[at]);
    if (target == nullptr) usageExit(usage);
    *target = argv[at + 1];
    at += 2;
  }
  options.first = at;
  return options;
}

vexaTransport sendOpenTransport(const char* program, const SendOptions& options,
                                const char* openFailure) {
  setInProcessParameters(program);
  vexaStatus status = vexa_Open();
  if (status != VEXA_SUCCESS) failExit(openFailure, program, status);
  vexaTransport transport = 0;
  status = vexaTransport_Create(&transport, options.service, options.network, options.daemon);
  if (status != VEXA_SUCCESS) {
    vexa_Close();
    failExit("%s: Failed to initialize transport: %s\n", program, status);
  }
  vexaTransport_SetDescription(transport, program);
  return transport;
}
