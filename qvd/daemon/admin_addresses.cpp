// The administration server's published addresses under their own lock.
#include "admin_addresses.h"

#include <mutex>

namespace vexa::qvd {
namespace {

std::mutex lock;
AdminAddresses published;

}  // namespace

AdminAddresses publishedAdminAddresses() {
  std::lock_guard hold(lock);
  return published;
}

void publishAdminAddresses(const AdminAddresses& addresses) {
  std::lock_guard hold(lock);
  published = addresses;
}

void clearAdminAddresses() {
  std::lock_guard hold(lock);
  published = AdminAddresses{};
}

}  // namespace vexa::qvd
