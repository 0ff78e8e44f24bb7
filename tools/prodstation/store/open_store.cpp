// A store's target: a PostgreSQL URL or key=value pairs, else an SQLite
// file; its form for messages, with passwords masked; and opening it.
#include <algorithm>
#include <cstring>

#include "sql.h"

namespace prodstation::store {

namespace {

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

}  // namespace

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
    std::unique_ptr<production_store> store;
    if (db) store = detail::make_store(std::move(db), options, error);
    if (!store) error.message = about_database(target, error.message);
    return store;
}

std::string about_database(const std::string& target, const std::string& message) {
    return "production database " + mask_password(target) + ": " + message;
}

}  // namespace prodstation::store
