// What the export and the import of the XML configuration share inside the
// unit: the daemon builds' SYSTEM identifier, the names of the certificate
// uses, and the registered routing section.
#pragma once

#include <cstdint>
#include <string_view>

#include "xml_config.h"

namespace vexa::qvd {

// The SYSTEM identifier of the daemon builds' documents; never fetched.
inline constexpr char kXmlConfigSystemIdentifier[] = "http://vexa.invalid/dtd/velorin-daemon.dtd";

// "HTTPS", "ROUTERS_TO_ROUTERS", "DAEMON_TO_CLIENTS" for uses 1 to 3;
// none for any other use.
const char* xmlConfigUseName(int32_t use);
// The use of a name, 0 for any other text.
int32_t xmlConfigUseNumber(std::string_view name);

// The routing section of the build (empty until registered).
const XmlConfigRoutingSection& xmlConfigRouting();

}  // namespace vexa::qvd
