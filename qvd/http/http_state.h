// The administration interface's state inside the unit: one record per
// daemon process. Start and stop write it under the start lock; the page
// services read and write it on the administration dispatcher thread
// while the interface runs.
#pragma once

#include <string>
#include <vector>

#include "http_admin.h"

namespace vexa::qvd {

struct HttpAdminState {
  HttpBuild build;
  vexaObjectId interface = 0;
  vexaQueue queue = 0;
  vexaDispatcher dispatcher = 0;
  qvhttpTemplate* mainFrame = nullptr;
  qvhttpTemplate* errorFrame = nullptr;
  qvhttpTemplate* errorBox = nullptr;
  qvhttpTemplate* noInformation = nullptr;
  qvhttpTemplate* detail = nullptr;
  qvhttpTemplate* copyright = nullptr;
  std::vector<vexaEvent> listeners;
  // The administrator logged in (by name) and the time of that
  // administrator's last request, in seconds of the library clock.
  bool loggedIn = false;
  std::string administrator;
  double lastAccess = 0;
  char date[12] = {};
  char time[12] = {};
};

HttpAdminState& httpState();

// Whether the build serves HTTPS and logs administrators in (all but qvd).
bool httpBuildHasHttps();

// The template texts of a build (static storage).
const char* httpMainFrameText(HttpBuildKind kind);
const char* httpErrorFrameText(HttpBuildKind kind);
extern const char* const kHttpErrorBoxText;
extern const char* const kHttpNoInformationText;
extern const char* const kHttpDetailText;
// The fixed pages' texts: the style sheet, the hidden page's fragment and
// the copyright body ("$_COPYRIGHT_YEARS_$").
extern const char* const kHttpStyleSheetText;
extern const char* const kHttpHiddenPageText;
extern const char* const kHttpCopyrightText;

// The error frame with a subtitle and a body (the error pages and the
// result pages of the configuration forms).
void httpSendErrorFrame(vexaMsg request, const char* subtitle, const char* body);

// The fixed pages' handlers.
void httpLogoPage(vexaEvent event, vexaMsg request, void* closure);
void httpHiddenPicturePage(vexaEvent event, vexaMsg request, void* closure);
void httpHiddenPage(vexaEvent event, vexaMsg request, void* closure);
void httpStyleSheetPage(vexaEvent event, vexaMsg request, void* closure);
void httpCopyrightPage(vexaEvent event, vexaMsg request, void* closure);

// The handler of the rows that have none yet: their guards, then "Not
// Found".
void httpGuardedPage(vexaEvent event, vexaMsg request, void* closure);

// Whether a configuration request needs no administrator's login here:
// the build has no login, or no administrator is defined.
bool httpConfigurationUnguarded();

}  // namespace vexa::qvd
