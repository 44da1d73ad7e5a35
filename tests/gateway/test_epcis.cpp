// EPCIS from spooled events: which events become ObjectEvents and what each
// says, eventIDs that a re-send repeats (checked against Python's uuid5),
// time zone offsets, and the document around a batch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "sink/epcis.h"

namespace qm900::gateway {
namespace {

using ojson = nlohmann::ordered_json;

// Fake converter handed to object_event for EPCs without a usable GS1 URI. The "96.x" is fixed
// whatever the length of hex, so a result with this prefix proves that the callback supplied it.
std::string raw(std::string_view hex) { return "urn:epc:raw:96.x" + std::string(hex); }

// A complete arrive event, built anew on each call so a test can change or erase fields without
// touching the others. "time" (.500) differs from "first_seen" (.123), which shows up an eventTime
// taken from the wrong one.
ojson arrive() {
  return ojson::parse(R"({"id":"00000000deadbeef-0000000000000001","time":"2026-12-31T10:14:00.500Z",
        "site":"dock","reader":"door1","event":"arrive","epc":"3074257BF7194E4000001A85","level":60,
        "count":1,"address":0,"first_seen":"2026-12-31T10:14:00.123Z","last_seen":"2026-12-31T10:14:00.123Z",
        "gs1":{"scheme":"sgtin-96","uri":"urn:epc:id:sgtin:0614141.812345.6789"},
        "location":{"read_point":"urn:epc:id:sgln:0614141.00777.0","biz_location":"urn:epc:id:sgln:0614141.00888.0",
                    "biz_step":"receiving","disposition":"in_progress"}})");
}

TEST(Epcis, ObjectEventCarriesTheReadAndItsPlace) {
  EpcisSelection s;
  // A set offset keeps the expected text independent of the zone of the machine running the test.
  s.time_zone_offset = "+01:00";
  const auto o = object_event(arrive().dump(), s, raw);
  ASSERT_TRUE(o);
  // ordered_json keeps insertion order, so comparing dumps checks the order of the fields as well
  // as their values. Parsing the literal first removes its line breaks and indentation.
  EXPECT_EQ(o->dump(), ojson::parse(R"({"type":"ObjectEvent",
        "eventID":"urn:uuid:e90e2d09-c80a-55f8-9470-e94ee2fc5887",
        "eventTime":"2026-12-31T10:14:00.123Z","eventTimeZoneOffset":"+01:00",
        "epcList":["urn:epc:id:sgtin:0614141.812345.6789"],"action":"OBSERVE",
        "bizStep":"receiving","disposition":"in_progress",
        "readPoint":{"id":"urn:epc:id:sgln:0614141.00777.0"},
        "bizLocation":{"id":"urn:epc:id:sgln:0614141.00888.0"}})")
                           .dump());

  // No location: no place fields at all, rather than empty ones.
  ojson bare = arrive();
  bare.erase("location");
  const auto b = object_event(bare.dump(), s, raw);
  ASSERT_TRUE(b);
  for (const char* key : {"bizStep", "disposition", "readPoint", "bizLocation"})
    EXPECT_FALSE(b->contains(key)) << key;
}

TEST(Epcis, EventIdIsNameBasedAndStable) {
  // Expected values from Python: uuid.uuid5(uuid.uuid5(uuid.NAMESPACE_URL,
  // "urn:qm900:gateway:epcis-event"), "<site>/<id>").
  const struct {
    // The site is part of the hashed name: dock and yard share the id ending in 1 yet get
    // different UUIDs.
    const char *site, *id, *uuid;
  } cases[] = {
      {"dock", "00000000deadbeef-0000000000000001", "urn:uuid:e90e2d09-c80a-55f8-9470-e94ee2fc5887"},
      {"dock", "00000000deadbeef-0000000000000002", "urn:uuid:37583cff-2c03-5be5-a09e-9573bd6781bc"},
      {"yard", "00000000deadbeef-0000000000000001", "urn:uuid:a35522f7-ae7c-56b1-b026-25f615ef2fb2"},
  };
  for (const auto& c : cases) EXPECT_EQ(epcis_event_id(c.site, c.id), c.uuid) << c.site << "/" << c.id;
}

TEST(Epcis, SelectionAndTimeOfEachKind) {
  const struct {
    const char* kind;
    bool by_default;
    const char* time_key;  // what eventTime is taken from
  } cases[] = {
      {"arrive", true, "first_seen"}, {"depart", false, "last_seen"}, {"pass", true, "crossed"},
      {"seen", false, "last_seen"},   {"stats", false, "last_seen"},  {"reader-offline", false, "last_seen"},
  };
  // Arrive and pass are on by default, so switching on depart selects all three tag kinds. The
  // other three kinds must stay out even then.
  EpcisSelection every;
  every.depart = true;
  for (const auto& c : cases) {
    ojson e = arrive();
    e["event"] = c.kind;
    // Three times one millisecond apart, so eventTime tells which field it was copied from: .001
    // for arrive, .002 for depart, .003 for pass.
    e["first_seen"] = "2026-12-31T10:00:00.001Z";
    e["last_seen"] = "2026-12-31T10:00:00.002Z";
    e["crossed"] = "2026-12-31T10:00:00.003Z";
    const auto d = object_event(e.dump(), EpcisSelection{}, raw);
    EXPECT_EQ(bool(d), c.by_default) << c.kind;
    const auto o = object_event(e.dump(), every, raw);
    const bool tag_kind =
        std::string(c.kind) == "arrive" || std::string(c.kind) == "depart" || std::string(c.kind) == "pass";
    ASSERT_EQ(bool(o), tag_kind) << c.kind;
    if (o) {
      EXPECT_EQ((*o)["eventTime"], e[c.time_key]) << c.kind;
    }
  }
}

TEST(Epcis, RawEpcsAsRawUrisOrLeftOut) {
  ojson e = arrive();
  e.erase("gs1");
  e["epc"] = "E2801160600002054E8C1A2B";
  const auto o = object_event(e.dump(), EpcisSelection{}, raw);
  ASSERT_TRUE(o);
  // The explicit array() expects a list of one string, since epcList stays a list even for a
  // single EPC.
  EXPECT_EQ((*o)["epcList"], ojson::array({"urn:epc:raw:96.xE2801160600002054E8C1A2B"}));

  EpcisSelection no_raw;
  no_raw.include_raw = false;
  EXPECT_FALSE(object_event(e.dump(), no_raw, raw));
  EXPECT_TRUE(object_event(arrive().dump(), no_raw, raw)) << "a GS1 EPC goes regardless";
  // Two ways to have no raw URI, a converter that returns an empty string and no converter at all.
  // Both drop the event instead of sending an empty epcList entry.
  EXPECT_FALSE(object_event(e.dump(), EpcisSelection{}, [](std::string_view) { return std::string(); }));
  EXPECT_FALSE(object_event(e.dump(), EpcisSelection{}, nullptr));
}

TEST(Epcis, WhatIsNotAnEventOfOursIsLeftOut) {
  // The first three are not JSON objects. The rest are arrive events that lack required fields,
  // have an unreadable or missing first_seen, or carry an id that is empty or a number.
  const char* cases[] = {
      "",
      "not json",
      "[1,2]",
      R"({"event":"arrive"})",
      R"({"id":"x","site":"s","event":"arrive","epc":"30","first_seen":"yesterday"})",
      R"({"id":"x","site":"s","event":"arrive","epc":"30"})",
      R"({"id":"","site":"s","event":"arrive","epc":"30","first_seen":"2026-12-31T10:00:00.001Z"})",
      R"({"id":7,"site":"s","event":"arrive","epc":"30","first_seen":"2026-12-31T10:00:00.001Z"})",
  };
  for (const char* c : cases) EXPECT_FALSE(object_event(c, EpcisSelection{}, raw)) << c;
  // The gs1 object of another shape falls back to the raw URI.
  ojson e = arrive();
  e["gs1"] = "urn:epc:id:sgtin:0614141.812345.6789";
  const auto o = object_event(e.dump(), EpcisSelection{}, raw);
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)["epcList"][0], "urn:epc:raw:96.x3074257BF7194E4000001A85");
}

TEST(Epcis, TimeZoneOffsets) {
  const struct {
    int minutes;
    // The sign applies to the whole offset: -330 minutes is 5 h 30 min behind UTC, hence "-05:30".
    const char* text;
  } forms[] = {{0, "+00:00"}, {60, "+01:00"}, {-330, "-05:30"}, {840, "+14:00"}, {-720, "-12:00"}};
  for (const auto& f : forms) {
    EXPECT_EQ(time_zone_offset_text(f.minutes), f.text);
    EXPECT_TRUE(valid_time_zone_offset(f.text)) << f.text;
  }
  // The form is strict: sign, two digits, colon, two digits and nothing after, so the trailing
  // space fails. Minutes stop at 59 and the whole offset at 14:00, which is why "+14:30" fails
  // though "+14:00" passes.
  for (const char* bad : {"", "+1:00", "01:00", "+14:30", "+15:00", "+01:60", "+01-00", "Z", "+01:00 "})
    EXPECT_FALSE(valid_time_zone_offset(bad)) << bad;

  // The local zone at the time of the read: summer time counts.
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old only tells
  // whether TZ was set at all.
  const std::string saved = old ? old : "";
  // POSIX zone strings count west as positive, so CET-1 is one hour ahead of UTC. Summer time runs
  // from the last Sunday of March to the last Sunday of October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // The argument is in microseconds since the epoch.
  EXPECT_EQ(local_offset_minutes(1798711200000000LL), 60);   // 2026-12-31T10:00Z
  EXPECT_EQ(local_offset_minutes(1783072800000000LL), 120);  // 2026-07-03T10:00Z
  ojson e = arrive();
  // The default selection sets no offset, so it comes from the local zone at first_seen, a
  // December time and thus +01:00.
  const auto o = object_event(e.dump(), EpcisSelection{}, raw);
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)["eventTimeZoneOffset"], "+01:00");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The C library keeps its own copy of the zone, so it must reread TZ after the restore too.
  tzset();
}

TEST(Epcis, DocumentHoldsTheBatchInOrder) {
  const auto first = object_event(arrive().dump(), EpcisSelection{}, raw);
  ojson e = arrive();
  e["id"] = "00000000deadbeef-0000000000000002";
  const auto second = object_event(e.dump(), EpcisSelection{}, raw);
  ASSERT_TRUE(first && second);
  // Parsed back so the checks look at content, not text layout. The creation time is in
  // microseconds: the final 123000 becomes .123 in creationDate.
  const ojson d = ojson::parse(epcis_document({*first, *second}, 1798711200123000LL));
  EXPECT_EQ(d["@context"], ojson::array({"https://ref.gs1.org/standards/epcis/epcis-context.jsonld"}));
  EXPECT_EQ(d["type"], "EPCISDocument");
  EXPECT_EQ(d["schemaVersion"], "2.0");
  EXPECT_EQ(d["creationDate"], "2026-12-31T10:00:00.123Z");
  // Must stop the test on a mismatch, because indexing a const array past its end is undefined.
  ASSERT_EQ(d["epcisBody"]["eventList"].size(), 2u);
  EXPECT_EQ(d["epcisBody"]["eventList"][1]["eventID"], "urn:uuid:37583cff-2c03-5be5-a09e-9573bd6781bc");
}

}  // namespace
}  // namespace qm900::gateway
