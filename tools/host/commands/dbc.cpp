// dbc: a DBC database as a reader wants to see it, or as JSON for scripts
// and the bus monitor's page.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "shared.h"

namespace zarazoz::host {

namespace {

enum : int { kJson = tools::kLongOnly };

std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
    return text;
}

// A comment as its own indented lines.
std::string Quoted(const std::string& text, const char* indent) {
    std::string out = std::string(indent) + "\"";
    for (char c : text) out += c == '\n' ? "\n" + std::string(indent) + " " : std::string(1, c);
    return out + "\"\n";
}

std::string Joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
    return out;
}

std::string AsText(const dbc::Database& db) {
    std::string out;
    for (const dbc::Message& m : db.messages) {
        out += m.name + "  " + (m.extended ? Hex(m.identifier, 8) + " (29-bit: the adapter carries 11 bits)" : Hex(m.identifier, 3)) +
               "  [" + std::to_string(m.length) + "]";
        std::vector<std::string> senders = m.senders;
        // Vector__XXX is DBC's word for no node.
        if (senders.empty() && !m.sender.empty() && m.sender != "Vector__XXX") senders.push_back(m.sender);
        if (!senders.empty()) out += "  from " + Joined(senders);
        if (m.cycle_time_ms) out += "  every " + dbc::ShortestNumber(*m.cycle_time_ms) + " ms";
        out += "\n";
        if (!m.comment.empty()) out += Quoted(m.comment, "  ");
        const dbc::Signal* mux = m.multiplexor();
        for (const dbc::Signal& s : m.signals) {
            out += "  " + s.name + "  " + std::to_string(s.start) + "|" + std::to_string(s.length) + " " +
                   (s.little_endian ? "little-endian" : "big-endian") + " " + (s.is_signed ? "signed" : "unsigned");
            if (s.kind == dbc::Signal::Kind::kFloat) out += " float";
            if (s.kind == dbc::Signal::Kind::kDouble) out += " double";
            out += "  (" + dbc::ShortestNumber(s.factor) + "," + dbc::ShortestNumber(s.offset) + ")";
            if (s.maximum > s.minimum) out += "  [" + dbc::ShortestNumber(s.minimum) + "|" + dbc::ShortestNumber(s.maximum) + "]";
            if (!s.unit.empty()) out += "  " + s.unit;
            if (s.multiplexor) out += "  multiplexor";
            if (!s.selected_ranges.empty()) {
                std::string ranges;
                for (const auto& [low, high] : s.selected_ranges) {
                    ranges += (ranges.empty() ? "" : ", ") + std::to_string(low) +
                              (high != low ? "-" + std::to_string(high) : std::string());
                }
                out += "  when " + s.selected_by_signal + " is " + ranges;
            } else if (s.selected_by && mux) {
                out += "  when " + mux->name + " is " + std::to_string(*s.selected_by);
            }
            if (s.length > 64 || s.start + (s.little_endian ? s.length : 1) > 8 * m.length) out += "  (beyond the frame)";
            if (!s.receivers.empty() && s.receivers != std::vector<std::string>{"Vector__XXX"}) out += "  to " + Joined(s.receivers);
            out += "\n";
            if (!s.value_names.empty()) {
                std::string names;
                for (const auto& [value, name] : s.value_names) {
                    names += (names.empty() ? "" : ", ") + std::to_string(value) + " '" + name + "'";
                }
                out += "    " + names + "\n";
            }
            if (!s.comment.empty()) out += Quoted(s.comment, "    ");
        }
    }
    return out;
}

int RunDbc(const Invocation& in) {
    if (in.words.operands.empty()) BadUsage("dbc needs a database: dbc FILE...");
    bool json = false;
    for (const auto& o : in.words.options) json = json || o.def->key == kJson;
    const dbc::Database db = ReadDatabases(in.words.operands);
    const std::string text = json ? dbc::ToJson(db) : AsText(db);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "zarazoz232: cannot write the output\n");
        return 1;
    }
    return 0;
}

}  // namespace

const Command kDbcCommand{
    "dbc",
    "FILE...",
    "show a DBC database: each message (identifier, name,\nlength, senders, cycle time) and its signals; no port is\nopened",
    {{kJson, "json", nullptr, "the same as JSON, for scripts"}},
    "Several files are read as one database. What cannot be read is refused with\n"
    "exit 2 and FILE:LINE: what was expected.\n",
    false,
    nullptr,
    RunDbc,
};

}  // namespace zarazoz::host
