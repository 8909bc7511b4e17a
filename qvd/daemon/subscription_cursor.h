// The position of the subscription pages in a subscription list, kept in
// the service, network and session records between requests and shared by
// everybody who views the list. It holds no pointer into the list: it is
// the last subject shown (binary form, a copy), and a page goes on at the
// first subject after it in byte order, so an entry removed between two
// requests leaves nothing to dangle. Read and written by the
// administration thread under the record's lock.
#pragma once

#include <cstdint>
#include <vector>

namespace vexa::qvd {

struct SubscriptionCursor {
  bool stored = false;                // a page ended with more to show
  std::vector<unsigned char> after;   // last subject shown; empty: from the start
  int32_t number = 0;                 // running number of the last numbered entry
  bool secondList = false;            // a service's data-receive list is being walked

  void reset() {
    stored = false;
    after.clear();
    number = 0;
    secondList = false;
  }
};

}  // namespace vexa::qvd
