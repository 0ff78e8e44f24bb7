// The Windows libraries that scripts/windows-deps.sh builds (libpq with
// OpenSSL, SQLite), linked statically into a small Windows program and run
// under Wine: TLS to a real PostgreSQL over 127.0.0.1, and an SQLite database
// at a path with non-ASCII characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "harness.h"
#include "postgres_server.h"

namespace {

class windows_deps : public testing::TestWithParam<std::string> {
protected:
    // The probe under Wine, with a UTF-8 locale so that Wine reads its
    // arguments as UTF-8.
    harness::process_result probe(const std::vector<std::string>& args) {
        const harness::target t = harness::find_target(GetParam());
        const std::string program = t.program("windows_deps_probe");
        if (!std::filesystem::exists(program)) {
            ADD_FAILURE() << program << " is missing: run scripts/windows-deps.sh, then configure and build the "
                          << t.name << " preset";
            return {};
        }
        std::string error;
        auto& wine = harness::wine_prefix::instance();
        if (!wine.ensure(error)) {
            ADD_FAILURE() << error;
            return {};
        }
        auto env = wine.environment();
        env["LC_ALL"] = "C.UTF-8";
        std::vector<std::string> argv = {"wine", program};
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run_process(argv, env, std::chrono::seconds(120));
    }
};

// A line of the probe's output, which ends its lines as Windows does.
bool has_line(const harness::process_result& r, const std::string& line) {
    return std::find_if(r.lines.begin(), r.lines.end(), [&](std::string l) {
               if (!l.empty() && l.back() == '\r') l.pop_back();
               return l == line;
           }) != r.lines.end();
}

std::string joined(const harness::process_result& r) {
    std::string all;
    for (const auto& line : r.lines) all += line + "\n";
    return all + r.errors;
}

// One server for the process, on 127.0.0.1 with TLS.
pgtest::postgres_server& tls_server() {
    static std::unique_ptr<pgtest::postgres_server> server;
    static std::string error;
    if (!server) {
        server = std::make_unique<pgtest::postgres_server>();
        if (!server->start(error, {true, true})) ADD_FAILURE() << error;
    }
    return *server;
}

TEST_P(windows_deps, libpq_speaks_tls_to_a_real_server) {
    auto& server = tls_server();
    ASSERT_TRUE(server.running());
    struct row {
        const char* sslmode;
        const char* client;
        const char* server;
    };
    // disable shows that the check can tell the two apart.
    for (const row& c : {row{"require", "client tls=1 protocol=TLSv1.3", "server ssl=true answer=42"},
                         row{"disable", "client tls=0 protocol=none", "server ssl=false answer=42"}}) {
        const auto r = probe({"pq", server.tcp_conninfo("postgres") + " sslmode=" + c.sslmode + " connect_timeout=30"});
        EXPECT_EQ(r.exit_code, 0) << c.sslmode << ":\n" << joined(r);
        EXPECT_TRUE(has_line(r, c.client)) << c.sslmode << ":\n" << joined(r);
        EXPECT_TRUE(has_line(r, c.server)) << c.sslmode << ":\n" << joined(r);
    }
}

TEST_P(windows_deps, sqlite_opens_a_non_ascii_path) {
    harness::temp_folder folder("windeps");
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string name = "Prüfstand Ωmega 製造.db";
    std::string windows_path = "Z:" + folder.path() + "/" + name;
    std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
    const auto r = probe({"sqlite", windows_path});
    EXPECT_EQ(r.exit_code, 0) << joined(r);
    EXPECT_TRUE(has_line(r, "journal=wal")) << joined(r);
    EXPECT_TRUE(has_line(r, "row=0102030405060708")) << joined(r);
    // The name reached the file system as it was written, not as code-page guesses.
    EXPECT_TRUE(std::filesystem::exists(folder.path() + "/" + name)) << joined(r);
}

std::vector<std::string> windows_targets() {
    std::vector<std::string> names;
    for (const auto& t : harness::all_targets())
        if (t.under_wine) names.push_back(t.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(windows_deps, windows_deps, testing::ValuesIn(windows_targets()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(windows_deps);

}  // namespace
