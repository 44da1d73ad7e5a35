// What the publisher makes of an MQTT 5 PUBACK's reason code: delivered,
// sent again after a back-off, or set aside in the dead-letter file.
#include <gtest/gtest.h>

#include "sink/publisher.h"

using namespace qm900::gateway;

TEST(PubackVerdict, OnlyReasonsThatMayPassLaterAreRetried) {
  const struct {
    int reason;
    PubackVerdict verdict;
  } cases[] = {
      {0x00, PubackVerdict::delivered},  // success
      {0x10, PubackVerdict::delivered},  // no matching subscribers: the broker has it
      {0x97, PubackVerdict::retry},      // quota exceeded
      {0x89, PubackVerdict::retry},      // server busy
      {0x93, PubackVerdict::retry},      // receive maximum exceeded
      {0x91, PubackVerdict::retry},      // packet identifier in use
      {0x80, PubackVerdict::set_aside},  // unspecified error
      {0x83, PubackVerdict::set_aside},  // implementation specific error
      {0x87, PubackVerdict::set_aside},  // not authorized
      {0x90, PubackVerdict::set_aside},  // topic name invalid
      {0x99, PubackVerdict::set_aside},  // payload format invalid
  };
  for (const auto& c : cases) EXPECT_EQ(puback_verdict(c.reason), c.verdict) << std::hex << c.reason;
}
