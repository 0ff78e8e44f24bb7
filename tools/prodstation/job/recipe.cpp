/*
 * Loads a TOML recipe into a recipe struct and prints one for people. Loading reads the text under
 * a size cap, hashes it, scans its nesting, and only then parses it and walks the top-level keys,
 * items, serial number and ports in that order. Files that the recipe names are read and compared
 * with their digests on the way, so a successful load already holds their bytes. The first problem
 * ends the load: each helper puts its words into the shared error string and returns false up the
 * chain.
 */
#include "job/recipe.h"

#include <toml++/toml.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <ostream>
#include <set>

#include "platform/files.h"
#include "platform/ports.h"
#include "hex.h"
#include "job/job.h"
#include "plain_text.h"

namespace prodstation {

namespace {

// 1u << 20 is 1,048,576 bytes; the recipe text is read under this limit before anything scans it.
constexpr size_t recipe_max = 1u << 20;
// A recipe nests two or three levels; the parser recurses once per level
// (a dotted key counts each dot), so a deep one would exhaust the stack.
constexpr int nesting_max = 32;

// Returns false in every case, so that a check can store its words and leave in one return
// statement.
bool refuse(std::string& error, const std::string& words) {
    error = words;
    return false;
}

// Every key of the table is one that the recipe knows.
bool only_known(const toml::table& table, const std::set<std::string>& known, const std::string& where,
                std::string& error) {
    // Optional keys that are absent pass silently, so a misspelt one would go unnoticed without
    // this check: 'deadlin' would simply leave the recipe without its deadline.
    for (const auto& [key, value] : table)
        if (!known.count(std::string(key.str())))
            return refuse(error, where + ": unknown key '" + std::string(key.str()) + "'");
    return true;
}

// An absent optional key leaves out as it was, so a default set by the caller survives. A key that
// is present must hold a text that is not empty, even when it is optional.
bool text_at(const toml::table& table, const char* key, const std::string& where, std::string& out,
             std::string& error, bool required) {
    const toml::node* node = table.get(key);
    if (!node) return required ? refuse(error, where + ": '" + key + "' is missing") : true;
    const auto text = node->value<std::string>();
    if (!text || text->empty()) return refuse(error, where + ": '" + key + "' must be a text that is not empty");
    if (!check_plain(where + ": '" + key + "' =", *text, error)) return false;
    out = *text;
    return true;
}

// An absent key passes and leaves out unchanged; a caller that needs the key must test for it
// first, as is done for 'length' and 'number'. value_exact takes a TOML integer only, so 3.0 is
// refused where 3 is meant.
bool whole_at(const toml::table& table, const char* key, const std::string& where, int64_t low, int64_t high,
              int64_t& out, std::string& error) {
    const toml::node* node = table.get(key);
    if (!node) return true;
    const auto number = node->value_exact<int64_t>();
    if (!number || *number < low || *number > high)
        return refuse(error, where + ": '" + key + "' must be a whole number from " + std::to_string(low) + " to " +
                                 std::to_string(high));
    out = *number;
    return true;
}

// Knows lower-case digits only; load_item lowers the text before it asks.
bool is_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A file of the recipe with its expected digest, read and checked.
bool load_item(const toml::table& table, const std::string& where, const std::filesystem::path& folder,
               size_limit limit, recipe_item& item, std::string& error, bool secret = false) {
    if (!only_known(table, {"file", "sha256"}, where, error) ||
        !text_at(table, "file", where, item.file, error, true) ||
        !text_at(table, "sha256", where, item.sha256, error, true))
        return false;
    // Lets a recipe write its digest in capitals. The cast to unsigned char matters: tolower is
    // undefined for the negative values that bytes above 127 have where char is signed.
    for (char& c : item.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!is_digest(item.sha256)) return refuse(error, where + ": 'sha256' must be 64 hex digits");
    // Names are UTF-8 (the recipe's text, the command line); a path's narrow
    // form on Windows is the ANSI code page, which cannot hold them all.
    const std::filesystem::path file = std::filesystem::u8path(item.file);
    // A relative name counts from the recipe's folder, not from the working directory:
    // "../key1.bin" in /line/a/r.toml becomes /line/key1.bin.
    item.path = (file.is_absolute() ? file : folder / file).lexically_normal().u8string();
    std::string why;
    // Picks one of two readers that take the same arguments. load_items asks for the secret one
    // for keys; chunks and the serial-number block go through read_file.
    if (!(secret ? read_secret_file : read_file)(item.path, limit, item.data, why))
        return refuse(error, where + ": " + why);
    // Needs its own check, because an empty file has a valid SHA-256 too and could match the
    // recipe's.
    if (item.data.empty()) return refuse(error, where + ": " + item.path + " is empty");
    const std::string actual = sha256_hex(item.data);
    if (actual != item.sha256)
        return refuse(error, where + ": " + item.path + " is not the file the recipe names: its SHA-256 is " +
                                 actual + ", the recipe's " + item.sha256 + "; nothing is sent");
    // Set last: a file item marked given has bytes that matched their digest. After a failure the
    // path and digest may be filled in while given is still false.
    item.given = true;
    return true;
}

// A key derived for each chip: its token, master key and length.
bool load_derived(const toml::table& table, const std::string& where, const char* name, uint32_t read_length,
                  const std::filesystem::path& folder, recipe_item& item, std::string& error) {
    const std::string in = where + ".derive";
    const toml::table* derive = table.get_as<toml::table>("derive");
    // Only these two keys may stand beside each other, so a key cannot be both derived and read
    // from a file: 'file' or 'sha256' next to 'derive' is refused as unknown.
    if (!only_known(table, {"derive", "length"}, where, error)) return false;
    if (!derive)
        return refuse(error, where + ": 'derive' must be a table with 'module', 'token', 'master_key' and "
                                     "'pin_file' or 'pin_env'");
    key_derivation& d = item.derive;
    if (!only_known(*derive, {"module", "token", "master_key", "kdf", "pin_file", "pin_env"}, in, error) ||
        !text_at(*derive, "module", in, d.module, error, true) ||
        !text_at(*derive, "token", in, d.token, error, true) ||
        !text_at(*derive, "master_key", in, d.master_key, error, true) ||
        !text_at(*derive, "kdf", in, d.kdf, error, false) ||
        !text_at(*derive, "pin_file", in, d.pin_file, error, false) ||
        !text_at(*derive, "pin_env", in, d.pin_env, error, false))
        return false;
    // 'kdf' may be left out; then the value that key_derivation starts with is what is compared
    // here.
    if (d.kdf != kdf_name) return refuse(error, in + ": 'kdf' must be \"" + std::string(kdf_name) + "\"");
    // Compares two truth values: both texts empty or both filled make them equal and are refused,
    // so exactly one source of the PIN gets through.
    if (d.pin_file.empty() == d.pin_env.empty())
        return refuse(error, in + ": give the token's PIN as exactly one of 'pin_file' (a file only its owner "
                                  "reads) or 'pin_env' (an environment variable's name)");
    // Only the path is settled here, by the same rule as an item's file; the PIN itself is not
    // read while the recipe loads.
    if (!d.pin_file.empty()) {
        const std::filesystem::path file = std::filesystem::u8path(d.pin_file);
        d.pin_file = (file.is_absolute() ? file : folder / file).lexically_normal().u8string();
    }
    int64_t length = 0;
    // whole_at accepts an absent key, so without this test a missing length would go on as 0.
    if (!table.contains("length")) return refuse(error, where + ": 'length' (the key's bytes) is missing");
    if (!whole_at(table, "length", where, 1, static_cast<int64_t>(key_max), length, error)) return false;
    // Relies on load_recipe having stored read_length before it loads the items; in the other
    // order every derived key would be refused here.
    if (read_length == 0)
        return refuse(error, where + ": a derived key needs the chip's identity: give read_length (the bytes "
                                     "read from each chip before it is burned)");
    d.label = name;
    d.length = static_cast<uint32_t>(length);
    // A derived item has no path, digest or bytes from here, only its derivation. Code that uses
    // an item must look at derived before it touches data, as describe_item does.
    item.derived = item.given = true;
    return true;
}

bool load_items(const toml::table& items, const std::filesystem::path& folder, recipe& r, std::string& error) {
    if (!only_known(items, {"key1", "key2", "key3", "chunk1", "chunk2"}, "[items]", error)) return false;
    struct slot {
        const char* key;
        recipe_item* item;
        size_limit limit;
    };
    const slot slots[] = {{"key1", &r.key[0], size_limit(key_max)},
                          {"key2", &r.key[1], size_limit(key_max)},
                          {"key3", &r.key[2], size_limit(key_max)},
                          {"chunk1", &r.chunk1, size_limit(chunk1_size, true)},
                          {"chunk2", &r.chunk2, size_limit(chunk2_max)}};
    // Items load in the table's order, which also decides which of several bad ones is reported.
    // One that the recipe leaves out is skipped and keeps its default state.
    for (const auto& s : slots) {
        const toml::node* node = items.get(s.key);
        if (!node) continue;
        const std::string where = std::string("[items.") + s.key + "]";
        if (!node->is_table()) return refuse(error, where + " must be a table with 'file' and 'sha256'");
        // Tells keys from chunks by the address of the target. A chunk with 'derive' therefore
        // goes on to load_item, which refuses it as an unknown key; a key's file is read as a
        // secret.
        const bool key = s.item != &r.chunk1 && s.item != &r.chunk2;
        if (key && node->as_table()->contains("derive")) {
            if (!load_derived(*node->as_table(), where, s.key, r.read_length, folder, *s.item, error)) return false;
            continue;
        }
        if (!load_item(*node->as_table(), where, folder, s.limit, *s.item, error, key)) return false;
    }
    return true;
}

bool load_serial(const toml::table& serial, const std::filesystem::path& folder, recipe& r, std::string& error) {
    if (!only_known(serial, {"pool", "sn", "format", "prefix", "block", "counts"}, "[serial]", error)) return false;
    const bool pool = serial.contains("pool"), bare = serial.contains("sn"), block = serial.contains("block");
    // The three bools add up as integers: 'pool' and 'sn' together make 2, none makes 0, and both
    // are refused. Each branch below can thus count on the other two forms being absent.
    if (pool + bare + block != 1)
        return refuse(error, "[serial]: give exactly one of 'pool' (the production database's), 'sn' (a bare "
                             "serial number) or 'block' (a serial-number block with 'counts')");
    if (pool) {
        if (serial.contains("format") || serial.contains("prefix") || serial.contains("counts"))
            return refuse(error, "[serial]: a pool brings its own format and prefix; 'counts' goes with 'block'");
        return text_at(serial, "pool", "[serial]", r.sn_pool, error, true);
    }
    if (bare) {
        // Stands when 'format' is absent, since text_at leaves it alone then.
        std::string format = "hex";
        if (serial.contains("counts")) return refuse(error, "[serial]: 'counts' goes with 'block'");
        if (!text_at(serial, "sn", "[serial]", r.sn_text, error, true) ||
            !text_at(serial, "format", "[serial]", format, error, false))
            return false;
        if (!sn_format_from_name(format, r.format))
            return refuse(error, "[serial]: format '" + format + "' is not one of hex, bcd, ascii");
        // Read by hand because text_at refuses an empty text, while prefix = "" is allowed here
        // and means the same as leaving it out.
        if (const toml::node* prefix = serial.get("prefix")) {
            const auto text = prefix->value<std::string>();
            if (!text) return refuse(error, "[serial]: 'prefix' must be a text");
            r.prefix = *text;
        }
        std::string why;
        // Has to follow both assignments, because whether a prefix is acceptable is judged
        // together with the format.
        if (!sn_check_prefix(r.format, r.prefix, why)) return refuse(error, "[serial]: " + why);
        return true;
    }
    if (serial.contains("format") || serial.contains("prefix"))
        return refuse(error, "[serial]: a block is burned as given; 'format' and 'prefix' go with 'sn'");
    // Cannot be null: pool and bare have returned above, and exactly one of the three keys is
    // present.
    const toml::node* block_node = serial.get("block");
    if (!block_node->is_table()) return refuse(error, "[serial]: 'block' must be a table with 'file' and 'sha256'");
    if (!load_item(*block_node->as_table(), "[serial.block]", folder, size_limit(burnsn_frame_max), r.sn_block,
                   error))
        return false;
    // get_as gives null both for an absent key and for one of another type, so one message serves
    // both.
    const toml::array* counts = serial.get_as<toml::array>("counts");
    if (!counts || counts->size() != 3)
        return refuse(error, "[serial]: 'counts' must be the three burnsn counts [B, N, A] of the block");
    for (size_t i = 0; i < 3; ++i) {
        const auto n = counts->get(i)->value_exact<int64_t>();
        if (!n || *n < 0 || *n > static_cast<int64_t>(burnsn_frame_max))
            return refuse(error, "[serial]: 'counts' must be three whole numbers from 0 to " +
                                     std::to_string(burnsn_frame_max));
        r.sn_counts[i] = static_cast<uint32_t>(*n);
    }
    return true;
}

// The COM number that a Windows port name ("COM7", "\\.\COM7") gives; 0 when the text is none.
int windows_port_number(std::string text) {
    if (text.rfind("\\\\.\\", 0) == 0) text.erase(0, 4);
    // "COM" and one to three digits. The bound keeps n at 999 or less, so it cannot overflow, and
    // makes sure that text[3] exists below.
    if (text.size() < 4 || text.size() > 6) return 0;
    for (size_t i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != "COM"[i]) return 0;
    int n = 0;
    for (size_t i = 3; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
        n = n * 10 + (text[i] - '0');
    }
    // A leading zero is refused, so each number has one spelling: "COM7" gives 7, while "COM07"
    // and "COM0" give 0, the answer for no port.
    return text[3] == '0' ? 0 : n;
}

// Which system a device is written for: a Windows port name, or a path of Linux's.
const char* device_system(const std::string& device) {
    // A text that is neither, such as "ttyUSB0", gives an empty string, which equals no system's
    // name.
    return windows_port_number(device) ? "windows" : device.rfind('/', 0) == 0 ? "linux" : "";
}

// A device for COM<number> on `system`, as the recipe gives it: a Linux device
// is a path from /, a Windows one names the port itself.
bool check_device(const std::string& where, const char* key, const std::string& device, const std::string& system,
                  int number, std::string& error) {
    const std::string com = "COM" + std::to_string(number);
    const std::string given = "'" + std::string(key) + "' = \"" + device + "\"";
    // One comparison catches a wrong port and a text that is no port, since the latter gives 0 and
    // a recipe's numbers start at port_min, 1. The words then differ by what was given: another
    // COM port, a Linux path, or neither.
    if (system == "windows" && windows_port_number(device) != number)
        return refuse(error, where + ": " + given +
                                 (windows_port_number(device) ? " is not " + com + ": on Windows the port's number is its COM port"
                                 : device_system(device) == std::string("linux")
                                     ? " is a Linux device path; on Windows " + com +
                                           " is the device itself: give the path as linux = \"" + device +
                                           "\", or mark the port system = \"linux\""
                                     : " is no Windows port: on Windows give " + com + " (or leave it out)"));
    // On Linux the number is not compared with the path, since a path carries no COM number: any
    // path from / may stand for COM7.
    if (system == "linux" && device_system(device) != system)
        return refuse(error, where + ": " + given +
                                 (windows_port_number(device)
                                      ? " names a Windows port; on Linux give the device path (linux = \"/dev/...\"), "
                                        "and the port name as windows = \"" + device + "\", or mark the port system = \"windows\""
                                      : " is no device path: on Linux a device is a path from /"));
    return true;
}

bool load_ports(const toml::array& ports, recipe& r, std::string& error) {
    const std::string here = platform::system_name();
    // A number once for each system: an entry for every system counts for both.
    std::set<std::pair<int64_t, std::string>> seen;
    for (size_t i = 0; i < ports.size(); ++i) {
        const std::string where = "[[ports]] #" + std::to_string(i + 1);
        const toml::table* port = ports.get(i)->as_table();
        if (!port) return refuse(error, where + " must be a table with 'number' (and 'device')");
        if (!only_known(*port, {"number", "device", "linux", "windows", "system"}, where, error)) return false;
        int64_t number = 0;
        if (!port->contains("number")) return refuse(error, where + ": 'number' is missing");
        if (!whole_at(*port, "number", where, port_min, port_max, number, error)) return false;
        const int n = static_cast<int>(number);
        std::string system, device, own[2];
        // The order is fixed: own[0] is the Linux name and own[1] the Windows one, and own[here ==
        // "windows"] below uses the bool as that index.
        const char* systems[2] = {"linux", "windows"};
        if (!text_at(*port, "system", where, system, error, false) || !text_at(*port, "device", where, device, error, false))
            return false;
        if (!system.empty() && system != "linux" && system != "windows")
            return refuse(error, where + ": 'system' must be \"linux\" or \"windows\"");
        for (int s = 0; s < 2; ++s) {
            if (!text_at(*port, systems[s], where, own[s], error, false)) return false;
            if (!own[s].empty() && !system.empty() && system != systems[s])
                return refuse(error, where + ": '" + systems[s] + "' on a port marked system = \"" + system + "\"");
            // Names for both systems are checked wherever the recipe is loaded, so a bad Windows
            // name also shows on a Linux station.
            if (!own[s].empty() && !check_device(where, systems[s], own[s], systems[s], n, error)) return false;
        }
        // COM3 marked linux and COM3 marked windows go together, as {3, linux} and {3, windows}.
        // An unmarked COM3 enters both pairs and collides with either. This runs before ports of
        // the other system are skipped, so their duplicates are found too.
        for (const std::string& s : system.empty() ? std::vector<std::string>{"linux", "windows"}
                                                   : std::vector<std::string>{system})
            if (!seen.insert({number, s}).second) return refuse(error, where + ": COM" + std::to_string(n) + " twice");
        // The entry is kept only as words for describe_recipe; it does not reach r.ports.
        if (!system.empty() && system != here) {
            r.skipped_ports.push_back("COM" + std::to_string(n) + " (system = \"" + system + "\")");
            continue;
        }
        recipe_port p;
        p.number = n;
        for (int s = 0; s < 2; ++s)
            if (!own[s].empty() && systems[s] != here)
                p.skipped.push_back(std::string(systems[s]) + " = \"" + own[s] + "\"");
        // With a name for each system there is none left for 'device' to serve, so it is refused
        // instead of silently ignored.
        if (!device.empty() && !own[0].empty() && !own[1].empty())
            return refuse(error, where + ": 'device' with both 'linux' and 'windows' is never used; leave it out");
        const bool own_given = !own[here == "windows"].empty();
        if (own_given && !device.empty()) p.skipped.push_back("device = \"" + device + "\"");
        // The name given for this system wins over 'device', which was noted as skipped just
        // above. Both may be empty; the port is then known by its number alone.
        const std::string& chosen = own_given ? own[here == "windows"] : device;
        // An own name has passed this check already; 'device' has not, because which system it
        // must suit is settled only here.
        if (!chosen.empty() && !check_device(where, own_given ? here.c_str() : "device", chosen, here, n, error))
            return false;
        // On Windows the port is the device itself, named as the library opens it.
        p.device = chosen.empty() || here != "windows" ? chosen : "\\\\.\\COM" + std::to_string(n);
        r.ports.push_back(p);
    }
    return true;
}

// Scans the text before it is parsed: true when no bracket nesting and no
// dotted key goes deeper than nesting_max; else the line where one does.
bool nesting_within(std::string_view text, size_t& line) {
    // brackets is the depth open at this point, of headers, arrays and inline tables alike; dots
    // counts those of the current key only.
    int brackets = 0, dots = 0;
    line = 1;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            // A string: its dots and brackets are text.  A basic string may
            // escape its quote; a literal one never does.
            const bool multi = text.compare(i, 3, std::string(3, c)) == 0;
            // Steps over the opening quotes, three for a multi-line string. For the empty string
            // "" the next character is already the closing quote and the loop ends at once.
            i += multi ? 3 : 1;
            while (i < text.size()) {
                if (text[i] == '\n') ++line;
                if (c == '"' && text[i] == '\\') {
                    // A backslash may end a line in a multi-line string. The jump of two passes
                    // over that newline, so it is counted here or later line numbers would be too
                    // low.
                    if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
                    i += 2;
                    continue;
                }
                if (text[i] == c && (!multi || text.compare(i, 3, std::string(3, c)) == 0)) break;
                ++i;
            }
            // The loop stopped on the first closing quote; these two and the for loop's own step
            // pass all three. For an unclosed string i ends up past the text, which ends the scan
            // and leaves the complaint to the parser.
            if (multi) i += 2;
            continue;
        }
        switch (c) {
            // Brackets and dots in a comment do not count. The skip stops before the newline, so
            // that the next round still counts the line.
            case '#':
                while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
                break;
            // Only the dots start again: an array may run over several lines, so its brackets stay
            // open.
            case '\n': ++line; dots = 0; break;
            case '=': case ',': dots = 0; break;
            case '[': case '{': ++brackets; dots = 0; break;
            case ']': case '}': --brackets; dots = 0; break;
            case '.': ++dots; break;
            default: break;
        }
        // Both tests allow 32 levels. A key of 32 parts has 31 dots and passes, and the 32nd dot
        // fails; likewise 32 open brackets pass and the 33rd fails. Testing after each character
        // leaves line at the place that went too deep.
        if (brackets > nesting_max || dots >= nesting_max) return false;
    }
    return true;
}

void describe_item(const char* what, const recipe_item& item, std::ostream& out) {
    if (!item.given) return;
    // Has to come before the file's line: a derived item has no path or digest to print.
    if (item.derived) {
        out << "  " << std::left << std::setw(9) << what << "derived for each chip: " << item.derive.trace() << "\n";
        return;
    }
    out << "  " << std::left << std::setw(9) << what << item.path << "  " << item.data.size() << " bytes  sha256 "
        << item.sha256 << " (checked)\n";
}

}  // namespace

bool load_recipe(const std::string& path, recipe& r, std::string& error) {
    // Clears whatever an earlier load left. A failed load leaves r partly filled, so it is to be
    // used only after true.
    r = recipe{};
    r.path = path;
    std::vector<uint8_t> text;
    std::string why;
    if (!read_file(path, size_limit(recipe_max), text, why)) return refuse(error, "recipe: " + why);
    // Taken over the raw bytes, so even a changed comment or space gives the recipe another
    // digest.
    r.sha256 = sha256_hex(text);
    // Only points into text, which must stay alive and unchanged until the parser is done.
    const std::string_view source(reinterpret_cast<const char*>(text.data()), text.size());
    size_t line = 0;
    // Must run before the parser: the catch below handles a parse error, but a stack that runs out
    // is no exception.
    if (!nesting_within(source, line))
        return refuse(error, "recipe " + path + ", line " + std::to_string(line) + ": keys or tables nested deeper than " +
                                 std::to_string(nesting_max) + " levels; a recipe needs a few");
    toml::table root;
    try {
        root = toml::parse(source, path);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return refuse(error, "recipe " + path + ", line " + std::to_string(at.line) + ", column " +
                                 std::to_string(at.column) + ": " + std::string(e.description()));
    }
    const std::string where = "recipe " + path;
    if (!only_known(root, {"name", "version", "read_length", "deadline", "items", "serial", "ports"}, where, error) ||
        !text_at(root, "name", where, r.name, error, true) || !text_at(root, "version", where, r.version, error, true))
        return false;
    int64_t read_length = 0;
    if (!whole_at(root, "read_length", where, 0, read_sn_max, read_length, error)) return false;
    r.read_length = static_cast<uint32_t>(read_length);
    // value<double> takes 30 as well as 30.5. TOML also has nan and inf, and nan would slip
    // through both comparisons, as each is false for it; isfinite stops it.
    if (const toml::node* deadline = root.get("deadline")) {
        const auto seconds = deadline->value<double>();
        if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > 86400)
            return refuse(error, where + ": 'deadline' must be seconds, more than 0 and at most a day");
        r.deadline_s = *seconds;
    }
    // For a recipe named without a folder this is empty, and its relative files then count from
    // the working directory.
    const std::filesystem::path folder = std::filesystem::u8path(path).parent_path();
    const toml::table* items = root.get_as<toml::table>("items");
    // get_as gives null for an absent key and for a wrong type; contains tells them apart, since
    // leaving 'items' out is allowed.
    if (root.contains("items") && !items) return refuse(error, where + ": 'items' must be a table");
    if (items && !load_items(*items, folder, r, error)) return false;
    const toml::table* serial = root.get_as<toml::table>("serial");
    if (!serial) return refuse(error, where + ": [serial] is missing: every device gets a serial number");
    if (!load_serial(*serial, folder, r, error)) return false;
    const toml::array* ports = root.get_as<toml::array>("ports");
    // Catches [ports] in single brackets, which is one table and not an array of them.
    if (root.contains("ports") && !ports) return refuse(error, where + ": 'ports' must be [[ports]] tables");
    return !ports || load_ports(*ports, r, error);
}

void describe_recipe(const recipe& r, std::ostream& out) {
    out << "recipe " << r.name << " version " << r.version << "\n"
        << "  file     " << r.path << "  sha256 " << r.sha256 << "\n";
    if (r.read_length > 0) out << "  read     the chip's serial number first, " << r.read_length << " bytes\n";
    describe_item("key 1", r.key[0], out);
    describe_item("key 2", r.key[1], out);
    describe_item("key 3", r.key[2], out);
    describe_item("chunk 1", r.chunk1, out);
    describe_item("chunk 2", r.chunk2, out);
    // load_serial fills one form only, and a pool's name or a bare number is not empty there, so
    // the last branch is left for a block.
    if (!r.sn_pool.empty())
        out << "  serial   from pool " << r.sn_pool << " of the production database\n";
    else if (!r.sn_text.empty())
        out << "  serial   " << r.sn_text << " (" << sn_format_name(r.format)
            << (r.prefix.empty() ? "" : ", prefix '" + r.prefix + "'") << "), counted up over the ports\n";
    else {
        describe_item("sn block", r.sn_block, out);
        out << "           counts " << r.sn_counts[0] << "," << r.sn_counts[1] << "," << r.sn_counts[2] << "\n";
    }
    // Also printed when each port of the recipe is marked for the other system; the skipped ones
    // follow below.
    if (r.ports.empty()) out << "  ports    none: give --port or --ports\n";
    for (const auto& p : r.ports) {
        out << "  port     COM" << p.number << (p.device.empty() ? "" : " on " + p.device) << "\n";
        for (const auto& s : p.skipped) out << "  skips    COM" << p.number << " " << s << ": not for this system\n";
    }
    for (const auto& s : r.skipped_ports) out << "  skips    " << s << ": not for this system\n";
    if (r.deadline_s > 0) out << "  deadline " << r.deadline_s << " s per device\n";
}

}  // namespace prodstation
