// Hosts built against an installed tree (see prepare.sh) burn the simulated
// chip, and the installed prodstation names the installed library's version.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>

#include "harness.h"
#include "hex.h"

namespace {

std::string work_dir(const std::string& target) { return std::string(CONSUMER_WORK_ROOT) + "/" + target; }

std::string joined(const harness::process_result& r) {
    std::string text = "exit " + std::to_string(r.exit_code) + "\n";
    for (const auto& line : r.lines) text += line + "\n";
    return text + r.errors;
}

// Lines without the carriage return a Windows program's text output ends them with.
std::vector<std::string> plain_lines(const harness::process_result& r) {
    std::vector<std::string> lines = r.lines;
    for (auto& line : lines)
        if (!line.empty() && line.back() == '\r') line.pop_back();
    return lines;
}

class Consumer : public ::testing::TestWithParam<std::string> {
protected:
    // The hosts and the folder they run from (under Wine, next to the installed DLL).
    harness::target target() const {
        const std::string& name = GetParam();
        if (name == "linux") return {name, work_dir(name) + "/hosts", false};
        return {name, work_dir(name) + "/prefix/bin", true};
    }
    std::vector<std::string> hosts() const {
        if (GetParam() == "linux") return {"cmake_host", "pkgconfig_host"};
        return {"dll_a_host", "lib_host"};
    }
};

TEST_P(Consumer, LinkedHostsBurnTheSimulatedChip) {
    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t digest[32];
    SHA256(data, sizeof data, digest);
    const std::string sn = "202122232425262728292a2b2c2d2e2f";
    for (const auto& host : hosts()) {
        SCOPED_TRACE(host);
        harness::bound_device device(target());
        ASSERT_TRUE(device.ok()) << device.error();
        const auto r = device.run(host, {"{com}"}, std::chrono::seconds(60));
        ASSERT_EQ(r.exit_code, 0) << joined(r);
        const std::vector<std::string> expected = {
            "sign 0 01020304" + to_hex(chipsim::bytes(digest, digest + 32)),
            "init 0",
            "readsn 0 101112131415161718191a1b1c1d1e1f",
            "event 0 0",
            "event 12 0",
            "burn 0",
            "deinit 0"};
        EXPECT_EQ(plain_lines(r), expected) << joined(r);
        const auto held = device.device().with_model([](chipsim::chip_model& m) { return m.held(); });
        ASSERT_EQ(held.keys.count(1), 1u);
        EXPECT_EQ(to_hex(held.keys.at(1)), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
        EXPECT_TRUE(held.sn_burned);
        EXPECT_EQ(to_hex(held.sn_block), sn);
    }
}

TEST_P(Consumer, InstalledProdstationNamesTheLibraryVersion) {
    const bool wine = GetParam() != "linux";
    const std::string bin = work_dir(GetParam()) + "/prefix/bin";
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    if (wine) {
        std::string error;
        ASSERT_TRUE(harness::wine_prefix::instance().ensure(error)) << error;
        env = harness::wine_prefix::instance().environment();
        argv.push_back("wine");
    }
    argv.push_back(bin + (wine ? "/prodstation.exe" : "/prodstation"));
    argv.push_back("--version");
    const auto r = harness::run_process(argv, env, std::chrono::seconds(60));
    ASSERT_EQ(r.exit_code, 0) << joined(r);
    const auto lines = plain_lines(r);
    ASSERT_EQ(lines.size(), 2u) << joined(r);
    EXPECT_EQ(lines[0], "prodstation " PRODUCTION_VERSION);
    // Linux: the library the install put in its library folder, by its file name; Windows:
    // the DLL next to the program, by its version resource.
    const std::string expected =
        wine ? "\\production.dll: version " PRODUCTION_VERSION ".0 (from its file version resource)"
             : "/prefix/" PRODUCTION_INSTALL_LIBDIR "/libproduction.so." PRODUCTION_VERSION ": version " PRODUCTION_VERSION
               " (from its file name)";
    const std::string& line = lines[1];
    EXPECT_TRUE(line.size() > expected.size() && line.compare(line.size() - expected.size(), expected.size(), expected) == 0)
        << line << "\nexpected to end in: " << expected;
}

INSTANTIATE_TEST_SUITE_P(targets, Consumer, ::testing::ValuesIn(harness::target_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
