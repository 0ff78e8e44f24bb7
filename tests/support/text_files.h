// What a program or a test wrote, read back: a file's text and its lines.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace harness {

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A file's whole text; empty when it cannot be read.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline std::vector<std::string> read_lines(const std::string& path) { return split_lines(read_text(path)); }

}  // namespace harness
