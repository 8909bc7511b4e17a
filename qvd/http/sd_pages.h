// The secure daemon's pages over its authorization store (sd_store.h):
// network/service pairs, subject patterns and the default pair
// (sd_pages.cpp), users with their passwords and certificates
// (sd_user_pages.cpp). Each handler's closure is its page-table row; it
// runs the row's guards (the configuration-page check under its own name,
// then the login) before anything else, and answers every request exactly
// once: a page, a redirect, "User Error" or "Server Error".
//
// Threads: the administration dispatcher thread. The store's reads and
// changes take the store lock themselves; no page holds the daemon lock
// while it calls them.
#pragma once

#include <cstddef>
#include <string>

#include "http_admin.h"

namespace vexa::qvd {

// The handler of a secure-daemon page, or none for any other name.
HttpPageHandler sdPageHandler(const char* page);
// The "Default Network &amp; Service" form of the daemon parameters page.
void sdAppendDefaultPairForm(std::string& body);

namespace sdpages {

// The sentence buffer of the store's operations.
inline constexpr size_t kSentenceSize = 256;

// "User Error" with the status (the store's text for 1000 and above) and
// the sentence.
void sendFailure(vexaMsg request, vexaStatus status, const char* sentence);
// Runs a page's work; running out of memory answers "Server Error".
template <typename Work>
void answering(vexaMsg request, Work work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    httpSendServerError(request);
  }
}

void editUsersPage(vexaEvent event, vexaMsg request, void* closure);
void addUserPage(vexaEvent event, vexaMsg request, void* closure);
void setUserPasswordPage(vexaEvent event, vexaMsg request, void* closure);
void editUserCertificatesPage(vexaEvent event, vexaMsg request, void* closure);
void addUserCertificatePage(vexaEvent event, vexaMsg request, void* closure);

}  // namespace sdpages
}  // namespace vexa::qvd
