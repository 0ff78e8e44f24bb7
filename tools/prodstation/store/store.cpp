// What both backends share: names, times, the target's form and its masked
// form, and the cells of a result.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "sql.h"

namespace prodstation::store {

namespace {

struct error_entry {
    error_code code;
    const char* name;
};
constexpr error_entry error_names[] = {
    {error_code::none, "none"},
    {error_code::invalid, "invalid"},
    {error_code::not_found, "not_found"},
    {error_code::exists, "exists"},
    {error_code::pool_empty, "pool_empty"},
    {error_code::pool_retired, "pool_retired"},
    {error_code::chip_busy, "chip_busy"},
    {error_code::state, "state"},
    {error_code::no_session, "no_session"},
    {error_code::session_ended, "session_ended"},
    {error_code::newer_schema, "newer_schema"},
    {error_code::unavailable, "unavailable"},
    {error_code::lost, "lost"},
    {error_code::busy, "busy"},
    {error_code::database, "database"},
};

constexpr const char* state_names[] = {"reserved", "burned", "void", "released"};
constexpr const char* item_names[] = {"key1", "key2", "key3", "chunk1", "chunk2", "sn_block"};

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool is_url(const std::string& target) {
    return starts_with(target, "postgresql://") || starts_with(target, "postgres://");
}

// "postgresql:" or "postgres:" before key=value pairs; 0 when neither.
size_t keyword_prefix(const std::string& target) {
    if (is_url(target)) return 0;
    if (starts_with(target, "postgresql:")) return std::strlen("postgresql:");
    if (starts_with(target, "postgres:")) return std::strlen("postgres:");
    return 0;
}

// Masks the value of every `password=` in [from, to), values ending at one of `ends`.
void mask_values(std::string& text, size_t from, const char* ends) {
    const std::string key = "password";
    for (size_t at = text.find(key, from); at != std::string::npos; at = text.find(key, at + 1)) {
        const bool word_start = at == 0 || std::strchr(" \t?&:", text[at - 1]) != nullptr;
        size_t p = at + key.size();
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
        if (!word_start || p >= text.size() || text[p] != '=') continue;
        ++p;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
        size_t end = p;
        if (end < text.size() && text[end] == '\'') {  // a quoted value, \' and \\ escaped
            for (++end; end < text.size() && text[end] != '\''; ++end)
                if (text[end] == '\\') ++end;
            end = std::min(end + 1, text.size());
        } else {
            while (end < text.size() && std::strchr(ends, text[end]) == nullptr) ++end;
        }
        text.replace(p, end - p, "***");
    }
}

bool digits_at(const std::string& t, size_t at, size_t count, int& value) {
    if (at + count > t.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        value = value * 10 + (t[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The civil date of a day count since 1970-01-01 (the inverse of the above).
void civil_from_days(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

const char* error_name(error_code code) {
    for (const auto& e : error_names)
        if (e.code == code) return e.name;
    return "database";
}

const char* state_name(sn_state state) { return state_names[static_cast<int>(state)]; }

const char* item_name(int index) { return index >= 0 && index < item_count ? item_names[index] : "?"; }

std::string mask_password(const std::string& target) {
    std::string out = target;
    if (is_url(target)) {
        // postgresql://user:password@host/db?password=...  A password may
        // hold an unencoded '/' or '@': mask up to the last '@' before the
        // query, which at worst masks more than the password.
        const size_t authority = out.find("://") + 3;
        size_t end = out.find('?', authority);
        if (end == std::string::npos) end = out.size();
        const size_t at = out.rfind('@', end);
        if (at != std::string::npos && at >= authority) {
            const size_t colon = out.find(':', authority);
            if (colon < at) out.replace(colon + 1, at - colon - 1, "***");
        }
        const size_t query = out.find('?');
        if (query != std::string::npos) mask_values(out, query, "&");
        return out;
    }
    const size_t skip = keyword_prefix(target);
    if (skip) mask_values(out, skip, " \t");
    return out;
}

bool normalize_utc(const std::string& t, std::string& out, std::string& error) {
    // YYYY-MM-DDTHH:MM:SS[.fraction]Z
    int year, month, day, hour, minute, second;
    const bool shape = digits_at(t, 0, 4, year) && t.size() > 4 && t[4] == '-' && digits_at(t, 5, 2, month) &&
                       t.size() > 7 && t[7] == '-' && digits_at(t, 8, 2, day) && t.size() > 10 && t[10] == 'T' &&
                       digits_at(t, 11, 2, hour) && t.size() > 13 && t[13] == ':' && digits_at(t, 14, 2, minute) &&
                       t.size() > 16 && t[16] == ':' && digits_at(t, 17, 2, second);
    size_t p = 19;
    int ms = 0;
    bool fraction_ok = true;
    if (shape && p < t.size() && t[p] == '.') {
        size_t digits = 0;
        for (++p; p < t.size() && t[p] >= '0' && t[p] <= '9'; ++p, ++digits)
            if (digits < 3) ms = ms * 10 + (t[p] - '0');
        for (size_t d = digits; d < 3; ++d) ms *= 10;
        fraction_ok = digits >= 1 && digits <= 9;
    }
    if (!shape || !fraction_ok || p + 1 != t.size() || t[p] != 'Z') {
        error = "time '" + t + "' is not UTC in the form YYYY-MM-DDTHH:MM:SS[.fff]Z";
        return false;
    }
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool date_ok = month >= 1 && month <= 12 && day >= 1 &&
                         day <= month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    if (!date_ok || hour > 23 || minute > 59 || second > 59) {
        error = "time '" + t + "' is not a valid date and time";
        return false;
    }
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day, hour, minute, second,
                  ms);
    out = text;
    return true;
}

std::string utc_text(int64_t ms) {
    const int64_t day_ms = 86400000;
    const int64_t days = (ms >= 0 ? ms : ms - (day_ms - 1)) / day_ms;
    const int64_t in_day = ms - days * day_ms;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                  static_cast<int>(in_day / 3600000), static_cast<int>(in_day / 60000 % 60),
                  static_cast<int>(in_day / 1000 % 60), static_cast<int>(in_day % 1000));
    return text;
}

bool utc_ms(const std::string& stored, int64_t& ms) {
    int year, month, day, hour, minute, second, milli;
    if (!(digits_at(stored, 0, 4, year) && digits_at(stored, 5, 2, month) && digits_at(stored, 8, 2, day) &&
          digits_at(stored, 11, 2, hour) && digits_at(stored, 14, 2, minute) && digits_at(stored, 17, 2, second) &&
          digits_at(stored, 20, 3, milli)))
        return false;
    const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    ms = ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + milli;
    return true;
}

namespace detail {

std::string utc_now() {
    return utc_text(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

std::string dialect_sql(const std::string& sql, bool postgres) {
    std::string out;
    out.reserve(sql.size() + 16);
    bool quoted = false;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '\'') quoted = !quoted;
        if (!quoted && c == '?' && postgres) {
            out += '$';
        } else if (!quoted && c == '{' && sql.compare(i, 4, "{id}") == 0) {
            out += postgres ? "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY";
            i += 3;
        } else if (!quoted && c == '{' && sql.compare(i, 6, "{lock}") == 0) {
            // Not FOR UPDATE: that would also block inserts that only refer to the row.
            if (postgres) out += "FOR NO KEY UPDATE";
            i += 5;
        } else {
            out += c;
        }
    }
    return out;
}

sql_param null_param() {
    sql_param p;
    p.type = sql_param::kind::null;
    return p;
}

sql_param int_param(int64_t value) {
    sql_param p;
    p.type = sql_param::kind::integer;
    p.integer = value;
    return p;
}

sql_param text_param(std::string value) {
    sql_param p;
    p.type = sql_param::kind::text;
    p.text = std::move(value);
    return p;
}

sql_param opt_text(const std::string& value) {
    sql_param p = text_param(value);
    if (value.empty()) p.type = sql_param::kind::null_text;
    return p;
}

const std::string& sql_rows::text(size_t row, size_t column) const {
    static const std::string none;
    const auto& cell = cells_[row * columns_ + column];
    return cell ? *cell : none;
}

int64_t sql_rows::integer(size_t row, size_t column) const {
    const auto& cell = cells_[row * columns_ + column];
    return cell ? std::strtoll(cell->c_str(), nullptr, 10) : 0;
}

bool fail(store_error& error, error_code code, std::string message) {
    error.code = code;
    error.message = std::move(message);
    return false;
}

}  // namespace detail

std::unique_ptr<production_store> open_store(const std::string& target, const store_options& options,
                                             store_error& error) {
    error = {};
    if (target.empty()) {
        detail::fail(error, error_code::invalid, "no database given");
        return nullptr;
    }
    std::unique_ptr<detail::sql_db> db;
    if (is_url(target))
        db = detail::open_postgres(target, options, error);
    else if (const size_t skip = keyword_prefix(target))
        db = detail::open_postgres(target.substr(skip), options, error);
    else
        db = detail::open_sqlite(target, options, error);
    if (!db) return nullptr;
    return detail::make_store(std::move(db), options.read_only, error);
}

}  // namespace prodstation::store
