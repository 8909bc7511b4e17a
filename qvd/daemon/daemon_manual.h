// The daemon program's manual page, qvd(1). Its options section comes from
// the option table itself, so the page lists exactly the options the
// parser takes, with their ranges and defaults.
#pragma once

#include <string>

namespace vexa::qvd {

// The whole page in roff (man macros); `version` goes into its header.
std::string daemonManualPage(const char* version);

}  // namespace vexa::qvd
