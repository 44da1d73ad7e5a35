// The topics of a site's readers (see topics.h).
#include "topics.h"

namespace qm900::gateway {

namespace {
// Joins site, reader and leaf under the fixed root, so the public functions differ only in the
// leaf they pass and in the optional kind level. For site "a" and reader "b", a seen event goes to
// qm900/a/b/events/seen in the per-kind layout and to qm900/a/b/events otherwise.
std::string reader_topic(std::string_view site, std::string_view reader, std::string_view leaf) {
  std::string t = "qm900/";
  t.append(site).append("/").append(reader).append("/").append(leaf);
  return t;
}
}  // namespace

const char* event_kind_level(EventKind kind) {
  switch (kind) {
    case EventKind::arrive:
      return "arrive";
    case EventKind::depart:
      return "depart";
    case EventKind::seen:
      return "seen";
    case EventKind::stats:
      return "stats";
    case EventKind::pass:
      return "pass";
    case EventKind::reader_online:
    case EventKind::reader_offline:
      return "reader";
  }
  // Reached only by a value that has no case above; a kind added without one would share the
  // reader level.
  return "reader";
}

std::string events_topic(std::string_view site, std::string_view reader, TopicLayout layout, EventKind kind) {
  std::string t = reader_topic(site, reader, "events");
  if (layout == TopicLayout::per_kind) t.append("/").append(event_kind_level(kind));
  return t;
}

std::string status_topic(std::string_view site, std::string_view reader) {
  return reader_topic(site, reader, "status");
}

std::string gateway_status_topic(std::string_view site) {
  return reader_topic(site, kGatewayLevel, "status");
}

std::string present_topic(std::string_view site, std::string_view reader) {
  return reader_topic(site, reader, "present");
}

bool valid_topic_prefix(std::string_view prefix) {
  // The emptiness test comes first because front() and back() are undefined on an empty view.
  // "a/b-1" passes; "/a", "a/" and "a//b" fail here, and "a+" fails in the loop.
  if (prefix.empty() || prefix.size() > 100 || prefix.front() == '/' || prefix.back() == '/' ||
      prefix.find("//") != std::string_view::npos)
    return false;
  for (char c : prefix) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qm900::gateway
