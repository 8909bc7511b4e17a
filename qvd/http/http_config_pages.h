// The daemon's own configuration pages and its log, profiling and pool
// pages: daemon_parameters, security-configure, logout, current_log,
// profiling, set_profiling and dump_pools. Each is a handler of the page
// table whose closure is its row; they run on the administration
// dispatcher thread.
#pragma once

#include "http_admin.h"

namespace vexa::qvd {

// The row's guards (its pre-check under its own name, then the login when
// the row asks for it); false when one of them has answered the request.
bool httpPassGuards(vexaMsg request, const void* closure);

// The daemon parameters page, without the guards (the secure daemon's
// default-pair form answers with it).
void httpSendDaemonParameters(vexaMsg request);
// The "Security Information Updated!" result page in the error frame with
// the subtitle (the administrators changed).
void httpSendSecurityUpdated(vexaMsg request, const char* subtitle);

void httpDaemonParametersPage(vexaEvent event, vexaMsg request, void* closure);
void httpSecurityConfigurePage(vexaEvent event, vexaMsg request, void* closure);
void httpLogoutPage(vexaEvent event, vexaMsg request, void* closure);
void httpCurrentLogPage(vexaEvent event, vexaMsg request, void* closure);
void httpProfilingPage(vexaEvent event, vexaMsg request, void* closure);
void httpSetProfilingPage(vexaEvent event, vexaMsg request, void* closure);
void httpDumpPoolsPage(vexaEvent event, vexaMsg request, void* closure);

}  // namespace vexa::qvd
