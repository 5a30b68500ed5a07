#include "frame_notation.h"

#include <cctype>
#include <cstdio>

namespace zarazoz::tools {

namespace {

bool AllHex(std::string_view s) {
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> ToFrameText(std::string_view w) {
    w = Trim(w);
    const auto hash = w.find('#');
    if (hash == std::string_view::npos) {
        if (w.size() < 5 || !AllHex(w)) return std::nullopt;
        const unsigned length = std::stoul(std::string(w.substr(3, 2)), nullptr, 16);
        if (length > ZARAZOZ_MAX_DATA || w.size() != 5 + 2 * length) return std::nullopt;
        return std::string(w);
    }
    const std::string_view id = w.substr(0, hash);
    if (id.empty() || id.size() > 3 || !AllHex(id)) return std::nullopt;
    std::string data;
    for (char c : w.substr(hash + 1)) {
        if (c != '.') data.push_back(c);
    }
    if (data.size() % 2 != 0 || data.size() > 2 * ZARAZOZ_MAX_DATA || !AllHex(data)) return std::nullopt;
    char head[8];
    std::snprintf(head, sizeof head, "%03X%02X", static_cast<unsigned>(std::stoul(std::string(id), nullptr, 16)),
                  static_cast<unsigned>(data.size() / 2));
    std::string text = head;
    for (char c : data) text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return text;
}

std::optional<std::string> FrameFromFeedLine(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    if (line.front() == '(') {
        // candump log: "(time) interface frame"
        const auto first = line.find(' ');
        if (first == std::string_view::npos) return std::nullopt;
        std::string_view rest = Trim(line.substr(first));
        const auto second = rest.find(' ');
        if (second == std::string_view::npos) return std::nullopt;
        line = Trim(rest.substr(second));
        if (line.find('#') == std::string_view::npos) return std::nullopt;
    }
    return ToFrameText(line);
}

std::string CompactNotation(const ZarazozMessage& m) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%03X#", m.identifier);
    for (int i = 0; i < m.length && i < ZARAZOZ_MAX_DATA; ++i) n += std::snprintf(buf + n, sizeof buf - n, "%02X", m.data[i]);
    return buf;
}

std::string CandumpLine(std::string_view interface_name, const ZarazozMessage& m) {
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, "  %.*s  %03X   [%u] ", static_cast<int>(interface_name.size()),
                          interface_name.data(), m.identifier, m.length);
    for (int i = 0; i < m.length && i < ZARAZOZ_MAX_DATA; ++i) n += std::snprintf(buf + n, sizeof buf - n, " %02X", m.data[i]);
    return buf;
}

}  // namespace zarazoz::tools
