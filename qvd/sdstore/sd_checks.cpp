// The questions the client-session code asks the store: may this peer
// connect, may it use this network/service pair, may it publish or
// subscribe to this subject. Rights are the same for every admitted peer.
#include <cstring>
#include <new>
#include <vector>

#include "daemon_log.h"
#include "derror.h"
#include "sd_store_state.h"

namespace vexa::qvd {
namespace {

using ssl::sslSlots;

constexpr char kInboxElement[] = "_INBOX";

// The DER bytes of a peer certificate; empty when it cannot be encoded.
std::vector<unsigned char> derOf(const void* certificate) {
  std::vector<unsigned char> der;
  const auto* peer = static_cast<const X509*>(certificate);
  const int size = sslSlots.i2d_X509(peer, nullptr);
  if (size <= 0) {
    sslSlots.ERR_clear_error();
    return der;
  }
  der.resize(static_cast<size_t>(size));
  unsigned char* cursor = der.data();
  if (sslSlots.i2d_X509(peer, &cursor) != size) {
    sslSlots.ERR_clear_error();
    der.clear();
  }
  return der;
}

int covered(vexaSublist* sdStore::*list, const void* subject) {
  sdStore* store = currentStore();
  if (store == nullptr || subject == nullptr) return 0;
  StoreLock hold(*store);
  const vexaDpa* patterns = _vexaSublist_GetNarrow(store->*list, subject);
  return patterns != nullptr && patterns->count > 0 ? 1 : 0;
}

}  // namespace

int sdAuthenticate(const char* user, const char* password, const void* certificate) {
  int accepted = 0;
  if (sdStore* store = currentStore()) {
    std::vector<unsigned char> der;
    try {
      if (certificate != nullptr) der = derOf(certificate);
    } catch (const std::bad_alloc&) {
      der.clear();
    }
    // The password is hashed outside the store lock (MD5-crypt takes a
    // fraction of a millisecond, and every session's checks wait on the
    // lock): the stored text is copied under it.
    sdUser stored;
    bool known = false;
    bool certificateStored = false;
    try {
      StoreLock hold(*store);
      void* found = nullptr;
      if (user != nullptr && password != nullptr &&
          _vexaStringHash_Get(store->users, user, &found) == VEXA_SUCCESS) {
        const auto* entry = static_cast<const sdUser*>(found);
        stored.password = entry->password;
        stored.hashed = entry->hashed;
        known = true;
      }
      certificateStored =
          !der.empty() &&
          _vexaHash_Get(store->byDer, der.data(), static_cast<uint32_t>(der.size()), 0) != nullptr;
    } catch (const std::bad_alloc&) {
      known = false;
    }
    if (known) accepted = sdCheckPassword(&stored, password);
    explicit_bzero(stored.password.data(), stored.password.size());
    if (accepted == 0 && certificateStored) accepted = 1;
  }
  logConfigChange("User [%s] Cert [%s] authentication=%s",
                  user != nullptr ? log::Escaped(user).c_str() : "NULL", "NULL",
                  accepted != 0 ? "succeeded" : "failed");
  return accepted;
}

int sdIsNetworkServiceAuthorized(const char* network, const char* service) {
  sdStore* store = currentStore();
  if (store == nullptr) return 0;
  try {
    const std::string key = sdMakeNetworkServiceKey(network, service);
    StoreLock hold(*store);
    return _vexaHash_Get(store->pairs, key.data(), static_cast<uint32_t>(key.size()), 0) != nullptr
               ? 1
               : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int sdMayPublish(const void* subject) {
  if (subject == nullptr) return 0;
  if (const char* first = _vexaSubject_GetToken(subject, 1);
      first != nullptr && std::strcmp(first, kInboxElement) == 0)
    return 1;
  return covered(&sdStore::publishable, subject);
}

int sdMaySubscribe(const void* subject) { return covered(&sdStore::subscribable, subject); }

std::string sdPeerIdentity(const char* user, const void* certificate) {
  if (certificate != nullptr) {
    const std::vector<unsigned char> der = derOf(certificate);
    return der.empty() ? std::string() : "C" + std::string(der.begin(), der.end());
  }
  return user != nullptr ? std::string("U") + user : std::string();
}

}  // namespace vexa::qvd
