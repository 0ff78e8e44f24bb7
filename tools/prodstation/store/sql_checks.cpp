// Checks of what callers give the store, shared by its parts.
#include "plain_text.h"
#include "sql_store.h"

namespace prodstation::store::detail {

namespace {

// What a text holds that it must not, for a message; empty when nothing.
std::string hidden_in(const std::string& text) {
    std::string why;
    return plain_text(text, why) ? std::string() : " (it holds " + why + ")";
}

}  // namespace

// The limit counts bytes, not characters, as size() does. The refused value is quoted through
// visible_text because it may hold the very characters that are not allowed.
bool check_name(const std::string& what, const std::string& value, store_error& error) {
    if (value.empty()) return fail(error, error_code::invalid, "no " + what + " given");
    const std::string hidden = hidden_in(value);
    if (value.size() > name_max || !hidden.empty())
        return fail(error, error_code::invalid,
                    what + " '" + visible_text(value) + "' must be 1 to " + std::to_string(name_max) +
                        " characters without control characters or invisible format characters" + hidden);
    return true;
}

// Unlike check_name, accepts empty text, and the message leaves the value out.
bool check_text(const std::string& what, const std::string& value, size_t max, store_error& error) {
    const std::string hidden = hidden_in(value);
    if (value.size() > max || !hidden.empty())
        return fail(error, error_code::invalid,
                    what + " must be at most " + std::to_string(max) +
                        " characters without control characters or invisible format characters" + hidden);
    return true;
}

// On success out holds the time as normalize_utc writes it, and callers go on with that, not with
// text.
bool check_time(const std::string& what, const std::string& text, std::string& out, store_error& error) {
    std::string why;
    if (normalize_utc(text, out, why)) return true;
    return fail(error, error_code::invalid, what + ": " + why);
}

// Always returns false, so a caller can write "return step(error) || during(error, what)". It puts
// context before the message and leaves the code as it was, so callers can still test it.
bool during(store_error& error, const std::string& what) {
    error.message = what + ": " + error.message;
    return false;
}

// Adds the hint about the role only when the database denied the statement.
bool during(store_error& error, const std::string& what, line_role needed) {
    during(error, what);
    if (error.code == error_code::denied)
        error.message += "; this needs the " + std::string(role_name(needed)) +
                         " role (the README's roles); nothing was changed";
    return false;
}

}  // namespace prodstation::store::detail
