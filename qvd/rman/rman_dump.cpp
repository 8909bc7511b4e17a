// The dump commands of the profiling page and the administration reset of
// an interface's connection count.
#include <cstring>
#include <string>

#include "rman.h"
#include "rman_entry.h"
#include "rman_services.h"
#include "router.h"

namespace vexa::qvd {
namespace {

using What = DumpCommand::What;

// One row of the command table: the literal that opens a command, what it dumps, and the sides it
// writes on unless a selector character changes them.
struct Literal {
  const char* text;
  What what;
  bool selector;  // the next character picks the side
  bool router, border;
};

constexpr Literal kLiterals[] = {
    {"rt:", What::kRoutes, true, true, true},
    {"sub:", What::kSubscriptions, true, true, true},
    {"link:", What::kLinks, false, true, false},
    {"psrc:", What::kSources, false, true, false},
    {"npth:", What::kNamePaths, false, false, true},
    {"gpth:", What::kGuidPaths, false, false, true},
    {"all:", What::kAll, true, true, true},
};

constexpr char kEscapedAll[] = "%3E";

// With '0' only the router side stays, with '1' only the border side; another character, or the
// end of the text, leaves both. So "rt:0" asks for the router's routes, "rt:1" for the border's
// and "rt:" for both.
void pickSide(char selector, DumpCommand* command) {
  command->routerSide = selector != '1';
  command->borderSide = selector != '0';
}

// The subject of a "sub:" command: empty or beginning with '%' means ">",
// a final "%3E" is read as ">".
bool subjectOf(const char* text, unsigned char (&subject)[VEXA_SUBJECT_BUFFER_SIZE]) {
  std::string wanted = text;
  // The limit applies to the text as given, before a final "%3E" shrinks by two characters.
  if (wanted.size() > VEXA_SUBJECT_MAX_LENGTH) return false;
  if (wanted.empty() || wanted[0] == '%') {
    wanted = ">";
  } else if (wanted.size() >= 3 && wanted.ends_with(kEscapedAll)) {
    // In "a.%3E" the last three characters give way to one, which leaves "a.>".
    wanted.replace(wanted.size() - 3, 3, ">");
  }
  return _vexaSubject_InitFromString(subject, sizeof subject, wanted.c_str()) > 0;
}

}  // namespace

bool rmanParseDump(const char* text, DumpCommand* command) {
  if (text == nullptr || command == nullptr) return false;
  *command = DumpCommand{};
  // The first literal that matches decides. None is the beginning of another, so the order of the
  // rows does not matter.
  for (const Literal& literal : kLiterals) {
    const size_t length = std::strlen(literal.text);
    if (std::strncmp(text, literal.text, length) != 0) continue;
    const char* rest = text + length;
    command->what = literal.what;
    command->routerSide = literal.router;
    command->borderSide = literal.border;
    if (literal.selector) pickSide(rest[0], command);
    if (literal.what == What::kSubscriptions) {
      // "sub:" then a side and ':' ("sub:0:a.b"), or ':' alone for both
      // ("sub::a.b", "sub:::a.b").
      if (rest[0] == ':') {
        rest += rest[1] == ':' ? 2 : 1;
      } else if (rest[0] != '\0' && rest[1] == ':') {
        // The end of the text is ruled out before rest[1] is read. "sub:" and "sub:0" lack the
        // second ':' and are refused, while "sub::" leaves an empty subject and so means ">".
        rest += 2;
      } else {
        return false;
      }
      return subjectOf(rest, command->subject);
    }
    // rmanDump hands the subject to the subscription dumps for "all:" too, so it has to be filled
    // here.
    if (literal.what == What::kAll) return subjectOf(">", command->subject);
    return true;
  }
  return false;
}

void rmanDump(const char* text) {
  // Taken before the current instance is looked at and held until the last dump, so the output
  // describes one state of the routing tables.
  RoutingLock hold;
  if (rmanCurrentInstance() == nullptr) return;
  DumpCommand command;
  if (!rmanParseDump(text, &command)) return;
  const bool all = command.what == What::kAll;
  if (command.routerSide) {
    if (all || command.what == What::kRoutes) routerDumpRoutingTable();
    if (all || command.what == What::kSubscriptions) routerDumpSubscriptions(command.subject);
    if (all || command.what == What::kLinks) routerDumpLinkState();
    if (all || command.what == What::kSources) routerDumpPotentialSources();
  }
  if (command.borderSide) {
    BorderServices& border = borderServices();
    if (all || command.what == What::kRoutes) border.dumpRoutingTables();
    if (all || command.what == What::kSubscriptions) border.dumpSubscriptions(command.subject);
    if (all || command.what == What::kNamePaths) border.dumpNamePaths();
    if (all || command.what == What::kGuidPaths) border.dumpGuidPaths();
  }
}

int rmanResetConnectionState(RouterInterface* at) {
  at->connectionCount = at->state == kInterfaceUp ? 1 : 0;
  return at->connectionCount;
}

}  // namespace vexa::qvd
