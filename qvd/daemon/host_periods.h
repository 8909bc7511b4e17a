// How long a daemon that is heard no more stays known, and how often a
// service sends HOST.STATUS: the host records and the wire protocol's
// source tracking both follow them.
#pragma once

namespace vexa::qvd {

// The silence period and the status period, normally 300 s and 90 s; the
// environment variable "VEXA_TEST_HOST_PERIODS" ("status,silence" in
// seconds) shortens them for tests.
double hostSilenceSeconds();
double hostStatusSeconds();

}  // namespace vexa::qvd
