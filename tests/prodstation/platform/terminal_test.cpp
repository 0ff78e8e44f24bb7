// The terminal's size where the terminal does not tell it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/terminal.h"

using namespace prodstation;

namespace {

TEST(Display, TerminalSizeFromTheShellWhereTheTerminalDoesNotTell) {
    if (isatty(STDOUT_FILENO)) GTEST_SKIP() << "standard output is a terminal, which tells its own size";
    // The width is read from COLUMNS and the height from LINES, never the other way round.
    const char* given_columns = std::getenv("COLUMNS");
    const char* given_lines = std::getenv("LINES");
    const std::string saved_columns = given_columns ? given_columns : "", saved_lines = given_lines ? given_lines : "";
    const struct {
        const char* columns;
        const char* lines;
        int width, height;
    } cases[] = {{"132", "43", 132, 43}, {"80x", "", 0, 0}, {"0", "-5", 0, 0}, {"9999", "10000", 9999, 0},
                 {nullptr, nullptr, 0, 0}};
    for (const auto& c : cases) {
        c.columns ? setenv("COLUMNS", c.columns, 1) : unsetenv("COLUMNS");
        c.lines ? setenv("LINES", c.lines, 1) : unsetenv("LINES");
        EXPECT_EQ(platform::terminal_width(), c.width) << (c.columns ? c.columns : "(unset)");
        EXPECT_EQ(platform::terminal_height(), c.height) << (c.lines ? c.lines : "(unset)");
    }
    given_columns ? setenv("COLUMNS", saved_columns.c_str(), 1) : unsetenv("COLUMNS");
    given_lines ? setenv("LINES", saved_lines.c_str(), 1) : unsetenv("LINES");
}

}  // namespace
