/*
 * Turns messages between the station and its workers into single lines of JSON text and back. One
 * table pairs each type with its spelling and is searched both ways, so a type missing from it is
 * written with an empty name and read as unknown.
 */
#include "workers/protocol.h"

namespace prodstation {

namespace {
struct type_entry {
    message_type type;
    const char* name;
};
constexpr type_entry types[] = {
    {message_type::waiting, "waiting"}, {message_type::port, "port"},       {message_type::ready, "ready"},
    {message_type::event, "event"},     {message_type::result, "result"},   {message_type::removed, "removed"},
    {message_type::go, "go"},           {message_type::refuse, "refuse"},   {message_type::start, "start"},
};
}  // namespace

const char* message_type_name(message_type t) {
    for (const auto& e : types)
        if (e.type == t) return e.name;
    return "";
}

message_type message_type_of(const nlohmann::json& line) {
    if (!line.is_object() || !line.contains("type") || !line["type"].is_string()) return message_type::unknown;
    const std::string& name = line["type"].get_ref<const std::string&>();
    for (const auto& e : types)
        if (name == e.name) return e.type;
    return message_type::unknown;
}

// The fields are copied in after the type is set, so a field called "type" would replace it.
nlohmann::json message(message_type t, const nlohmann::json& fields) {
    nlohmann::json line = {{"type", message_type_name(t)}};
    for (const auto& [key, value] : fields.items()) line[key] = value;
    return line;
}

std::string encode_line(const nlohmann::json& line) { return line.dump() + "\n"; }

bool decode_line(std::string text, nlohmann::json& line) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // With exceptions off, bad text parses to a discarded value, which is not an object, so the
    // function returns false.
    line = nlohmann::json::parse(text, nullptr, false);
    return line.is_object();
}

}  // namespace prodstation
