// The station host on each target (the Windows builds under Wine, where it
// starts its worker with CreateProcess): read a serial number, then burn.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>

#include "harness.h"
#include "temp_folder.h"

namespace {

class station : public testing::TestWithParam<std::string> {};

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
}

TEST_P(station, reads_and_burns_through_the_library) {
    const harness::target t = harness::find_target(GetParam());
    std::string why;
    ASSERT_TRUE(harness::target_built(t, why)) << why;
    harness::bound_device bound(t);
    ASSERT_TRUE(bound.ok()) << bound.error();

    const auto read = bound.run("prodstation", {"read-sn", "--port", "{com}", "--length", "16"});
    EXPECT_EQ(read.exit_code, 0) << read.errors;
    EXPECT_TRUE(contains(read.lines, "101112131415161718191a1b1c1d1e1f")) << read.errors;

    const auto burn = bound.run("prodstation", {"burn", "--port", "{com}", "--key1", "00112233", "--sn", "0102030405060708"});
    EXPECT_EQ(burn.exit_code, 0) << burn.errors;
    EXPECT_TRUE(contains(burn.lines, "PASS"));
    std::vector<std::string> commands;
    for (const auto& f : bound.device().frames()) commands.push_back(f.command);
    EXPECT_EQ(commands, (std::vector<std::string>{"getsn 16", "burnkey 1 4", "burnsn 0 8 32"}));
    if (HasFailure())
        for (const auto& line : burn.lines) std::cerr << "  prodstation: " << line << "\n";
}

// A recipe in a folder named in several scripts, with its key file beside
// it: found, read and checked, and burned once only its owner may read it.
TEST_P(station, burns_a_recipe_from_a_folder_named_in_any_script) {
    const harness::target t = harness::find_target(GetParam());
    std::string why;
    ASSERT_TRUE(harness::target_built(t, why)) << why;
    harness::temp_folder folder("recipe");
    const std::string dir = folder.path() + "/Prüfstand Линия 線";
    ASSERT_TRUE(std::filesystem::create_directories(dir + "/ключи"));
    std::ofstream(dir + "/ключи/widget.key") << "key!";
    std::ofstream(dir + "/job.toml") << "name = \"widget\"\nversion = \"1\"\n"
                                        "[items.key1]\nfile = \"ключи/widget.key\"\n"
                                        "sha256 = \"c617d3831ed82853e8a1163232c8ca223c72f0ac02a23926f7f3f60b42b11bfe\"\n"
                                        "[serial]\nsn = \"0102\"\n";
    harness::bound_device bound(t);
    ASSERT_TRUE(bound.ok()) << bound.error();
    // A key file that others may read is refused (under Wine, by the ACL its mode gives).
    namespace fs = std::filesystem;
    fs::permissions(dir + "/ключи/widget.key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const auto loose = bound.run("prodstation", {"burn", "--port", "{com}", "--recipe", t.path(dir + "/job.toml")});
    EXPECT_EQ(loose.exit_code, 3) << loose.errors;
    EXPECT_NE(loose.errors.find("widget.key"), std::string::npos) << loose.errors;
    EXPECT_NE(loose.errors.find("a secret must be its owner's alone"), std::string::npos)
        << loose.errors;
    EXPECT_TRUE(bound.device().frames().empty());
    fs::permissions(dir + "/ключи/widget.key", fs::perms::owner_read | fs::perms::owner_write);
    const auto burn = bound.run("prodstation", {"burn", "--port", "{com}", "--recipe", t.path(dir + "/job.toml")});
    EXPECT_EQ(burn.exit_code, 0) << burn.errors;
    std::vector<std::string> commands;
    for (const auto& f : bound.device().frames()) commands.push_back(f.command);
    EXPECT_EQ(commands, (std::vector<std::string>{"burnkey 1 4", "burnsn 0 2 32"})) << burn.errors;
}

// On a terminal (under Wine the program's console) the live display is drawn
// in place: no control sequence shows as text, and each redraw replaces the
// last frame instead of adding one below it.
TEST_P(station, live_display_redraws_in_place) {
    const harness::target t = harness::find_target(GetParam());
    std::string why;
    ASSERT_TRUE(harness::target_built(t, why)) << why;
    harness::bound_device bound(t);
    ASSERT_TRUE(bound.ok()) << bound.error();
    // Under Wine a gang of two (on Linux every bound device is COM7): its
    // frame is a line per port; one port's is its steps, a line each, and the verdict.
    std::unique_ptr<harness::bound_device> second;
    if (t.under_wine) {
        second = std::make_unique<harness::bound_device>(t);
        ASSERT_TRUE(second->ok()) << second->error();
    }
    const std::string ports = "{com}" + (second ? "," + std::to_string(second->com()) : "");
    const auto shown = bound.run_on_terminal(
        "prodstation", {"burn", "--ports", ports, "--key1", "00112233", "--sn", "0102030405060708"}, 120, 40);
    EXPECT_FALSE(shown.timed_out) << shown.errors << " (the screen so far is below)";
    EXPECT_EQ(shown.exit_code, 0);
    std::vector<std::string> once;  // what one frame and the summary show once
    if (second)
        once = {"COM" + std::to_string(bound.com()) + " ", "COM" + std::to_string(second->com()) + " ",
                "Summary: 2 of 2 ports passed"};
    else
        once = {"COM" + std::to_string(bound.com()) + "  key 1, serial number", "PASS "};
    const std::regex sequence_text(R"(\[[0-9;?]*[A-HJKSTfhlm])");
    std::vector<int> seen(once.size());
    for (const auto& line : shown.lines) {
        for (size_t i = 0; i < once.size(); ++i) seen[i] += line.rfind(once[i], 0) == 0;
        EXPECT_FALSE(std::regex_search(line, sequence_text)) << line;
    }
    for (size_t i = 0; i < once.size(); ++i) EXPECT_EQ(seen[i], 1) << once[i];
    if (HasFailure())
        for (const auto& line : shown.lines) std::cerr << "  screen: " << line << "\n";
}

// A recipe that names its port's device on both systems: each system's
// recipe check says which one it uses and which it skips.  On a terminal
// (under Wine a console), so that its folder's name shows as written.
TEST_P(station, recipe_check_names_the_device_of_this_system) {
    const harness::target t = harness::find_target(GetParam());
    std::string why;
    ASSERT_TRUE(harness::target_built(t, why)) << why;
    harness::temp_folder folder("recipe");
    const std::string dir = folder.path() + "/Prüfstand 線";
    ASSERT_TRUE(std::filesystem::create_directories(dir));
    harness::bound_device bound(t);
    ASSERT_TRUE(bound.ok()) << bound.error();
    const std::string com = "COM" + std::to_string(bound.com()), linux_device = bound.device().path();
    std::ofstream(dir + "/job.toml") << "name = \"widget\"\nversion = \"1\"\n[serial]\nsn = \"0102\"\n"
                                                  "[[ports]]\nnumber = " << bound.com() << "\nlinux = \"" << linux_device
                                               << "\"\nwindows = \"" << com << "\"\n";
    const auto checked = bound.run_on_terminal("prodstation", {"recipe", "check", t.path(dir + "/job.toml")}, 200, 40);
    EXPECT_EQ(checked.exit_code, 0) << checked.errors;
    EXPECT_TRUE(contains(checked.lines, "Prüfstand 線" + std::string(t.under_wine ? "\\" : "/") + "job.toml"));
    const std::vector<std::string> expected =
        t.under_wine ? std::vector<std::string>{"  port     " + com + " on \\\\.\\" + com,
                                                "  skips    " + com + " linux = \"" + linux_device + "\": not for this system"}
                     : std::vector<std::string>{"  port     " + com + " on " + linux_device,
                                                "  skips    " + com + " windows = \"" + com + "\": not for this system"};
    for (const auto& line : expected) EXPECT_TRUE(contains(checked.lines, line)) << line;
    if (HasFailure())
        for (const auto& line : checked.lines) std::cerr << "  prodstation: " << line << "\n";
}

INSTANTIATE_TEST_SUITE_P(station, station, testing::ValuesIn(harness::target_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
