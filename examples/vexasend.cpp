// vexasend: publishes each message word, as the string field "DATA" of one
// message, on the subject given on the command line.
#include <cstdio>

#include "send_options.h"
#include "vexa.h"

namespace {

constexpr const char* kUsage =
    "vexasend   [-service service] [-network network] \n"
    "            [-daemon daemon] <subject> <messages>\n";

// Fills the message with the word and sends it on the subject.
vexaStatus publishWord(vexaTransport transport, vexaMsg message, const char* subject,
                       const char* word) {
  std::printf("Publishing: subject=%s \"%s\"\n", subject, word);
  vexaStatus status = vexaMsg_UpdateStringEx(message, "DATA", word, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_SetSendSubject(message, subject);
  if (status == VEXA_SUCCESS) status = vexaTransport_Send(transport, message);
  return status;
}

// Sends the words from argv[first + 1] on, the subject being argv[first];
// stops at the first word that cannot be sent.
void publishWords(const char* program, vexaTransport transport, vexaMsg message, int argc,
                  char** argv, int first) {
  const char* subject = argv[first];
  for (int at = first + 1; at < argc; ++at) {
    vexaStatus status = publishWord(transport, message, subject, argv[at]);
    if (status != VEXA_SUCCESS) {
      std::fprintf(stderr, "%s: %s in sending \"%s\" to \"%s\"\n", program,
                   vexaStatus_GetText(status), argv[at], subject);
      return;
    }
  }
}

int vexasendMain(int argc, char** argv) {
  const char* program = argv[0];
  SendOptions options = sendParseOptions(argc, argv, 3, kUsage);
  vexaTransport transport = sendOpenTransport(program, options, "%s: Failed to open NOX/QV: %s\n");
  vexaMsg message = nullptr;
  vexaStatus status = vexaMsg_Create(&message);
  if (status != VEXA_SUCCESS) {
    std::fprintf(stderr, "%s: Failed to create message: %s\n", program, vexaStatus_GetText(status));
    vexa_Close();
    return 1;
  }
  publishWords(program, transport, message, argc, argv, options.first);
  vexaMsg_Destroy(message);
  vexa_Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vexasendMain(argc, argv); }
