// Hosts built against an installed tree (see prepare.sh) burn the simulated
// chip, and the installed prodstation names the installed library's version.
// The Windows installer (made with the packages, see check_packages.sh),
// installed and uninstalled silently under Wine.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "harness.h"
#include "hex.h"
#include "temp_folder.h"
#include "text_files.h"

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

// Under Wine, against the harness's prefix: x64 and x86 may run at once, each
// in its own Program Files folder, start-menu folder and registry view.
class Installer : public ::testing::TestWithParam<std::string> {
protected:
    std::string arch() const { return GetParam() == "win64" ? "x64" : "x86"; }
    std::string package() const { return "production-" PRODUCTION_VERSION "-windows-" + arch(); }
    std::string packages_dir() const { return std::string(CONSUMER_WORK_ROOT) + "/packages-" + GetParam(); }
    std::string program_files() const { return GetParam() == "win64" ? "Program Files" : "Program Files (x86)"; }
    std::string install_dir() const { return "C:\\" + program_files() + "\\production"; }
    std::string drive_c() const { return harness::wine_prefix::instance().path() + "/drive_c"; }
    std::string installed() const { return drive_c() + "/" + program_files() + "/production"; }
    std::string menu() const {
        return drive_c() + "/ProgramData/Microsoft/Windows/Start Menu/Programs/production (" + arch() + ")";
    }

    harness::process_result wine(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), "wine");
        return harness::run_process(argv, harness::wine_prefix::instance().environment(), std::chrono::seconds(120));
    }
    std::string uninstall_key() const { return "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\production"; }
    std::string registry_view() const { return GetParam() == "win64" ? "/reg:64" : "/reg:32"; }
    // The uninstall entry's values, from the registry view of the architecture.
    harness::process_result uninstall_entry() const { return wine({"reg", "query", uninstall_key(), registry_view()}); }
};

// Paths of the regular files under root, relative to it.
std::set<std::string> files_under(const std::string& root) {
    std::set<std::string> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file()) files.insert(std::filesystem::relative(it->path(), root).generic_string());
    return files;
}

// Whether bytes hold text as UTF-16LE, as a shortcut keeps its target and arguments.
bool holds_utf16(const std::string& bytes, const std::string& text) {
    std::string wide;
    for (char c : text) wide += std::string{c, '\0'};
    return bytes.find(wide) != std::string::npos;
}

TEST_P(Installer, InstallsSilentlyBurnsAndUninstallsCleanly) {
    std::string error;
    ASSERT_TRUE(harness::wine_prefix::instance().ensure(error)) << error;
    const std::string installer = packages_dir() + "/" + package() + ".exe";
    ASSERT_TRUE(std::filesystem::exists(installer)) << installer << " is missing: the packages test makes it";

    // A first install elsewhere (x64 and x86 may run at once: each its own
    // folder), which the second, into Program Files, removes.
    const std::string first = "production-first-" + arch();
    const std::string first_dir = drive_c() + "/" + first;

    // What a run that failed half-way left in the shared prefix goes first.
    std::filesystem::remove_all(first_dir);
    std::filesystem::remove_all(installed());
    std::filesystem::remove_all(menu());
    wine({"reg", "delete", uninstall_key(), registry_view(), "/f"});

    const auto first_install = wine({installer, "/S", "/D=C:\\" + first});
    ASSERT_EQ(first_install.exit_code, 0) << joined(first_install);
    ASSERT_TRUE(std::filesystem::exists(first_dir + "/bin/prodstation.exe")) << "/D was not followed";
    const auto install = wine({installer, "/S"});
    ASSERT_EQ(install.exit_code, 0) << joined(install);
    EXPECT_FALSE(std::filesystem::exists(first_dir)) << "left: " << testing::PrintToString(files_under(first_dir));

    // What the zip holds, and the uninstaller.
    const auto zip = harness::run_process({"unzip", "-Z1", packages_dir() + "/" + package() + ".zip"}, {},
                                          std::chrono::seconds(60));
    ASSERT_EQ(zip.exit_code, 0) << joined(zip);
    std::set<std::string> expected = {"Uninstall.exe"};
    for (const auto& entry : zip.lines)
        if (entry.back() != '/') expected.insert(entry.substr(package().size() + 1));
    for (const char* f : {"bin/prodstation.exe", "bin/production.dll", "include/production.h", "lib/production.lib",
                          "lib/libproduction.dll.a", "README.txt"})
        EXPECT_EQ(expected.count(f), 1u) << f << " is not in the zip";
    EXPECT_EQ(files_under(installed()), expected) << installed();
    // Stripped: the zip keeps the debug information, the installer does not.
    const std::string objdump = GetParam() == "win64" ? "x86_64-w64-mingw32-objdump" : "i686-w64-mingw32-objdump";
    for (const char* binary : {"bin/prodstation.exe", "bin/production.dll"}) {
        const auto sections = harness::run_process({objdump, "-h", installed() + "/" + binary}, {}, std::chrono::seconds(60));
        EXPECT_EQ(sections.exit_code, 0) << joined(sections);
        for (const auto& line : sections.lines) EXPECT_EQ(line.find(".debug_"), std::string::npos) << binary << ": " << line;
    }

    // The start menu: a command prompt in bin, with the help shown, and the README.
    EXPECT_EQ(files_under(menu()), (std::set<std::string>{"README.lnk", "prodstation.lnk"})) << menu();
    const std::string shortcut = harness::read_text(menu() + "/prodstation.lnk");
    for (const std::string& part : {std::string("cmd.exe"), install_dir() + "\\bin",
                                    std::string("/k \"title prodstation " PRODUCTION_VERSION " (") + arch() +
                                        ") && prodstation.exe --help\""})
        EXPECT_TRUE(holds_utf16(shortcut, part)) << "prodstation.lnk lacks: " << part;

    const auto entry = uninstall_entry();
    ASSERT_EQ(entry.exit_code, 0) << joined(entry);
    const auto values = plain_lines(entry);
    for (const std::string& value :
         {"    DisplayName    REG_SZ    production " PRODUCTION_VERSION " (" + arch() + ")",
          std::string("    DisplayVersion    REG_SZ    " PRODUCTION_VERSION),
          "    InstallLocation    REG_SZ    " + install_dir(),
          "    UninstallString    REG_SZ    \"" + install_dir() + "\\Uninstall.exe\"",
          "    QuietUninstallString    REG_SZ    \"" + install_dir() + "\\Uninstall.exe\" /S"})
        EXPECT_NE(std::find(values.begin(), values.end(), value), values.end()) << "no " << value << " in\n" << joined(entry);

    // The installed station, started as the shortcut starts it, loads the installed DLL.
    const auto version = wine({install_dir() + "\\bin\\prodstation.exe", "--version"});
    ASSERT_EQ(version.exit_code, 0) << joined(version);
    EXPECT_EQ(plain_lines(version), (std::vector<std::string>{
                                        "prodstation " PRODUCTION_VERSION,
                                        "library " + install_dir() + "\\bin\\production.dll: version " PRODUCTION_VERSION
                                        ".0 (from its file version resource)"}));
    {
        harness::bound_device device({GetParam(), installed() + "/bin", true});
        ASSERT_TRUE(device.ok()) << device.error();
        const auto burn = device.run("prodstation", {"burn", "--port", "{com}", "--key1", "00112233", "--sn", "0102030405060708"});
        EXPECT_EQ(burn.exit_code, 0) << joined(burn);
        std::vector<std::string> commands;
        for (const auto& f : device.device().frames()) commands.push_back(f.command);
        EXPECT_EQ(commands, (std::vector<std::string>{"burnkey 1 4", "burnsn 0 8 32"})) << joined(burn);
    }

    // As the uninstaller does when started from Add/Remove Programs: a copy
    // outside the folder, told the folder with _?= (which must come last,
    // unquoted: a batch file passes it so), so the wait ends with the work.
    harness::temp_folder scratch("installer-test");
    ASSERT_TRUE(scratch.ok()) << scratch.error();
    std::filesystem::copy_file(installed() + "/Uninstall.exe", scratch.path() + "/Uninstall.exe");
    std::string scratch_dos = "Z:" + scratch.path();
    std::replace(scratch_dos.begin(), scratch_dos.end(), '/', '\\');
    std::ofstream(scratch.path() + "/uninstall.bat")
        << "@\"" << scratch_dos << "\\Uninstall.exe\" /S _?=" << install_dir() << "\r\n";
    const auto uninstall = wine({"cmd", "/c", scratch_dos + "\\uninstall.bat"});
    ASSERT_EQ(uninstall.exit_code, 0) << joined(uninstall);
    EXPECT_FALSE(std::filesystem::exists(installed())) << "left: " << testing::PrintToString(files_under(installed()));
    EXPECT_FALSE(std::filesystem::exists(menu())) << "left: " << testing::PrintToString(files_under(menu()));
    EXPECT_NE(uninstall_entry().exit_code, 0) << "the uninstall entry is left";
}

INSTANTIATE_TEST_SUITE_P(installer, Installer, ::testing::Values("win64", "win32"),
                         [](const auto& info) { return info.param; });

}  // namespace
