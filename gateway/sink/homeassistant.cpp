// Home Assistant discovery configs (see homeassistant.h), written from Home
// Assistant's documentation of MQTT discovery (single-component payloads,
// full key names).
#include "homeassistant.h"

#include <nlohmann/json.hpp>

#include "topics.h"

namespace qm900::gateway {

namespace {
using ojson = nlohmann::ordered_json;

// Builds the retained messages that make a reader appear in Home Assistant as one device with
// three entities. discovery_configs() prepares the parts the entities share (device, availability,
// origin), then walks a small table and adds to each entry what its kind needs. The values all
// come from the one status topic, picked out by templates, so those must name the keys that
// status_json() writes. The node id ties the device, the unique ids and the topics together.
std::string escaped(const std::string& name) {
  std::string out;
  for (char c : name) {
    // Each '_' of the result is thus followed by u or d, so the "__" between the parts of a node
    // id cannot be mistaken for part of a name.
    if (c == '_')
      out += "_u";
    else if (c == '.')
      out += "_d";
    else
      out += c;
  }
  return out;
}

// Available while the gateway watches the reader: online, or offline
// because the reader does not answer; not once stopped or lost.
const char* kAvailable =
    "{{ 'online' if value_json.status == 'online' or value_json.get('reason') == 'reader' "
    "else 'offline' }}";
}  // namespace

std::string discovery_node_id(const std::string& site, const std::string& reader) {
  // Site "hall_1" and reader "dock.2" give "qm900__hall_u1__dock_d2".
  return "qm900__" + escaped(site) + "__" + escaped(reader);
}

std::vector<std::pair<std::string, std::string>> discovery_configs(const std::string& prefix,
                                                                   const std::string& site,
                                                                   const std::string& reader,
                                                                   const ReaderIdentity& identity) {
  const std::string node = discovery_node_id(site, reader);
  const std::string status = status_topic(site, reader);
  ojson device;
  // The same identifier in all three configs is what makes Home Assistant group them under one
  // device.
  device["identifiers"] = ojson::array({node});
  device["name"] = "QM900 " + site + "/" + reader;
  device["manufacturer"] = "QM900";
  device["model"] = "UHF RFID reader";
  if (!identity.firmware.empty()) device["sw_version"] = identity.firmware;
  // The reader's status, and the gateway's own, which carries the last
  // will: available only while both say so (availability_mode all).
  ojson availability = ojson::array({ojson{{"topic", status},
                                           {"value_template", kAvailable},
                                           {"payload_available", "online"},
                                           {"payload_not_available", "offline"}},
                                     ojson{{"topic", gateway_status_topic(site)},
                                           {"value_template", "{{ value_json.status }}"},
                                           {"payload_available", "online"},
                                           {"payload_not_available", "offline"}}});
  const ojson origin = {{"name", "qm900-gateway"}, {"sw_version", QM900_GATEWAY_VERSION}};

  struct Entity {
    const char* component;
    const char* object;
    const char* name;
  };
  const Entity entities[] = {
      {"binary_sensor", "online", "Online"},
      {"sensor", "tags_present", "Tags present"},
      {"sensor", "reads_per_s", "Reads per second"},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const Entity& e : entities) {
    ojson j;
    j["name"] = e.name;
    j["unique_id"] = node + "__" + e.object;
    j["state_topic"] = status;
    j["qos"] = 1;
    // A std::string, so that the comparisons below compare text and not pointers.
    const std::string object = e.object;
    // When the reader does not answer, kAvailable still yields "online", so this sensor shows off
    // instead of unavailable.
    if (object == "online") {
      j["device_class"] = "connectivity";
      j["value_template"] = "{{ value_json.status }}";
      j["payload_on"] = "online";
      j["payload_off"] = "offline";
    } else if (object == "tags_present") {
      j["state_class"] = "measurement";
      j["icon"] = "mdi:tag-multiple";
      j["value_template"] = "{{ value_json.tags_present }}";
    } else {
      // Everything else in the table lands here, so a new entity needs a branch of its own.
      j["state_class"] = "measurement";
      j["unit_of_measurement"] = "reads/s";
      j["icon"] = "mdi:speedometer";
      j["value_template"] = "{{ value_json.reads_per_s }}";
    }
    j["availability"] = availability;
    j["availability_mode"] = "all";
    j["device"] = device;
    j["origin"] = origin;
    // With the prefix "homeassistant", for example:
    // homeassistant/sensor/qm900__hall__dock/tags_present/config.
    out.emplace_back(prefix + "/" + e.component + "/" + node + "/" + object + "/config",
                     j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return out;
}

}  // namespace qm900::gateway
