// The watch state and its JSON file.
#include "state.h"

#include <nlohmann/json.hpp>

namespace qm900::gateway {

std::string FieldState::key(int32_t address, const std::vector<uint8_t> &epc)
{
    std::string k(reinterpret_cast<const char *>(&address), sizeof address);
    k.append(epc.begin(), epc.end());
    return k;
}

void FieldState::apply(const std::string &reader, const WatchEvent &e)
{
    if (!is_tag_event(e.kind))
        return;
    auto &field = readers_[reader];
    const std::string k = key(e.address, e.epc);
    if (e.kind == EventKind::depart) {
        if (field.erase(k))
            dirty_ = true;
        return;
    }
    Tag &t = field[k];
    t.address = e.address;
    t.epc = e.epc;
    t.first_seen_us = e.first_seen_us ? e.first_seen_us : (t.first_seen_us ? t.first_seen_us : e.time_us);
    t.last_seen_us = e.last_seen_us ? e.last_seen_us : e.time_us;
    t.count = e.count;
    if (e.level >= 0)
        t.level = e.level;
    dirty_ = true;
}

std::vector<Tag> FieldState::tags(const std::string &reader) const
{
    std::vector<Tag> out;
    if (auto it = readers_.find(reader); it != readers_.end())
        for (const auto &[k, t] : it->second)
            out.push_back(t);
    return out;
}

size_t FieldState::size(const std::string &reader) const
{
    auto it = readers_.find(reader);
    return it == readers_.end() ? 0 : it->second.size();
}

std::vector<std::string> FieldState::readers() const
{
    std::vector<std::string> out;
    for (const auto &[name, field] : readers_)
        if (!field.empty())
            out.push_back(name);
    return out;
}

void FieldState::forget(const std::string &reader)
{
    if (readers_.erase(reader))
        dirty_ = true;
}

std::string FieldState::to_json() const
{
    nlohmann::json j;
    j["version"] = 1;
    j["seq"] = seq_;
    nlohmann::json &rs = j["readers"] = nlohmann::json::object();
    for (const auto &[name, field] : readers_) {
        if (field.empty())
            continue;
        nlohmann::json list = nlohmann::json::array();
        for (const auto &[k, t] : field)
            list.push_back({{"address", t.address},
                            {"epc", to_hex(t.epc)},
                            {"first_seen_us", t.first_seen_us},
                            {"last_seen_us", t.last_seen_us},
                            {"count", t.count},
                            {"level", t.level}});
        rs[name] = std::move(list);
    }
    return j.dump() + "\n";
}

std::optional<FieldState> FieldState::from_json(std::string_view text, std::string &why)
{
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || j.value("version", 0) != 1) {
        why = "not a watch state file (version 1)";
        return std::nullopt;
    }
    try {
        FieldState st;
        st.seq_ = j.at("seq").get<uint64_t>();
        for (const auto &[name, list] : j.at("readers").items()) {
            for (const auto &e : list) {
                Tag t;
                t.address = e.at("address").get<int32_t>();
                auto epc = parse_hex(e.at("epc").get<std::string>());
                if (!epc || epc->size() > 62) {
                    why = "a tag's epc is not hex";
                    return std::nullopt;
                }
                t.epc = std::move(*epc);
                t.first_seen_us = e.at("first_seen_us").get<int64_t>();
                t.last_seen_us = e.at("last_seen_us").get<int64_t>();
                t.count = e.at("count").get<uint64_t>();
                t.level = e.at("level").get<int>();
                st.readers_[name][key(t.address, t.epc)] = std::move(t);
            }
        }
        return st;
    } catch (const nlohmann::json::exception &e) {
        why = e.what();
        return std::nullopt;
    }
}

} // namespace qm900::gateway
