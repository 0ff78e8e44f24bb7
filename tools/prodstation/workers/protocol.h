// The lines between the station and its workers: one JSON object per line,
// its "type" one of the table below.  Every line is built, written and read
// here, so a type is spelled once.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace prodstation {

enum class message_type {
    // worker to station
    waiting,  // no chip; reading until one answers
    port,     // the port opened or not, or no chip answered a start
    ready,    // a chip is there: the station answers go or refuse
    event,    // a step of the burn ended
    result,   // the device's record
    removed,  // the chip went
    // station to worker
    go,
    refuse,
    start,    // with keys: the operator placed a chip
    unknown,  // not one of ours
};

const char* message_type_name(message_type t);
message_type message_type_of(const nlohmann::json& line);

// A line of type `t` with the given fields besides its type.
nlohmann::json message(message_type t, const nlohmann::json& fields = nlohmann::json::object());

// The encoder and the decoder: a message as the bytes of its line, and a
// line (without its end) as a message; false for anything that is not a
// JSON object, which is not ours and is ignored.
std::string encode_line(const nlohmann::json& line);
bool decode_line(std::string text, nlohmann::json& line);

}  // namespace prodstation
