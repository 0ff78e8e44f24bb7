// How a serial number is written on the chip: big-endian binary (hex),
// packed decimal (bcd, two digits a byte) or decimal text (ascii).  The
// store keeps it with each pool and the station encodes numbers in it, so it
// lives here, with the store the station builds on.
#pragma once

#include <iterator>
#include <string>

namespace prodstation {

enum class sn_format { hex, bcd, ascii };

namespace detail {
constexpr const char* sn_format_names[] = {"hex", "bcd", "ascii"};
}

// "hex", "bcd", "ascii"
inline const char* sn_format_name(sn_format format) {
    const auto i = static_cast<size_t>(format);
    return i < std::size(detail::sn_format_names) ? detail::sn_format_names[i] : "?";
}

inline bool sn_format_from_name(const std::string& name, sn_format& format) {
    for (size_t i = 0; i < std::size(detail::sn_format_names); ++i)
        if (name == detail::sn_format_names[i]) {
            format = static_cast<sn_format>(i);
            return true;
        }
    return false;
}

}  // namespace prodstation
