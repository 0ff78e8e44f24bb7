#include "records/production_log.h"

namespace prodstation {

bool production_log::open(const std::string& path, std::string& error) { return file_.open(path, error); }

bool production_log::write(const device_result& r, std::string& error) {
    return append_line(result_to_json(r).dump() + "\n", error);
}

bool production_log::note(const nlohmann::json& line, std::string& error) { return append_line(line.dump() + "\n", error); }

bool production_log::append_line(std::string text, std::string& error) {
    // A record torn by a power loss must not swallow the next one: start a fresh line.
    if (file_.ends_mid_line()) text.insert(text.begin(), '\n');
    return file_.append(text, error);
}

}  // namespace prodstation
