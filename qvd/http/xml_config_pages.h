// The XML configuration pages of the builds with an XML configuration:
// xml_config shows the running configuration's export in a text area to
// edit, xml_config_set imports the edited text. Each handler's closure is
// its page-table row; it runs the row's guards first and answers every
// request exactly once.
//
// Threads: the administration dispatcher thread, where the export and the
// import must run (they read the login state there).
#pragma once

#include "http_admin.h"

namespace vexa::qvd {

// The handler of an XML configuration page, or none for any other name.
HttpPageHandler xmlConfigPageHandler(const char* page);

}  // namespace vexa::qvd
