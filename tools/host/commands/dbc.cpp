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

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonNumber(double v) { return std::isfinite(v) ? dbc::ShortestNumber(v) : "null"; }

std::string JsonWords(const std::vector<std::string>& words) {
    std::string out = "[";
    for (const std::string& w : words) out += (out.size() > 1 ? "," : "") + Json(w);
    return out + "]";
}

std::string Ranges(const dbc::Signal& s) {
    std::string out = "[";
    for (const auto& [low, high] : s.selected_ranges) {
        out += (out.size() > 1 ? "," : "") + std::string("[") + std::to_string(low) + "," + std::to_string(high) + "]";
    }
    return out + "]";
}

std::string AsJson(const dbc::Database& db) {
    std::string out = "{\"version\":" + Json(db.version) + ",\"nodes\":" + JsonWords(db.nodes) + ",\"messages\":[";
    bool first_message = true;
    for (const dbc::Message& m : db.messages) {
        out += first_message ? "" : ",";
        first_message = false;
        out += "{\"identifier\":" + std::to_string(m.identifier) + ",\"extended\":" + (m.extended ? "true" : "false") +
               ",\"name\":" + Json(m.name) + ",\"length\":" + std::to_string(m.length) +
               ",\"sender\":" + Json(m.sender) + ",\"senders\":" + JsonWords(m.senders) +
               ",\"cycleTimeMs\":" + (m.cycle_time_ms ? JsonNumber(*m.cycle_time_ms) : "null") +
               ",\"comment\":" + Json(m.comment) + ",\"signals\":[";
        bool first_signal = true;
        for (const dbc::Signal& s : m.signals) {
            out += first_signal ? "" : ",";
            first_signal = false;
            const char* kind = s.kind == dbc::Signal::Kind::kFloat    ? "float"
                               : s.kind == dbc::Signal::Kind::kDouble ? "double"
                                                                       : "integer";
            out += "{\"name\":" + Json(s.name) + ",\"start\":" + std::to_string(s.start) +
                   ",\"length\":" + std::to_string(s.length) + ",\"byteOrder\":" +
                   (s.little_endian ? "\"little_endian\"" : "\"big_endian\"") + ",\"signed\":" +
                   (s.is_signed ? "true" : "false") + ",\"type\":\"" + kind + "\",\"factor\":" + JsonNumber(s.factor) +
                   ",\"offset\":" + JsonNumber(s.offset) + ",\"minimum\":" + JsonNumber(s.minimum) +
                   ",\"maximum\":" + JsonNumber(s.maximum) + ",\"unit\":" + Json(s.unit) +
                   ",\"receivers\":" + JsonWords(s.receivers) + ",\"multiplexor\":" +
                   (s.multiplexor ? "true" : "false") + ",\"selectedBy\":" +
                   (s.selected_by ? std::to_string(*s.selected_by) : "null") + ",\"selectedBySignal\":" +
                   (s.selected_ranges.empty() ? "null" : Json(s.selected_by_signal)) + ",\"selectedRanges\":" +
                   Ranges(s) + ",\"startValue\":" +
                   (s.start_value ? JsonNumber(*s.start_value) : "null") + ",\"comment\":" + Json(s.comment) +
                   ",\"valueNames\":{";
            bool first_name = true;
            for (const auto& [value, name] : s.value_names) {
                out += (first_name ? "" : ",") + Json(std::to_string(value)) + ":" + Json(name);
                first_name = false;
            }
            out += "}}";
        }
        out += "]}";
    }
    return out + "]}\n";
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
    const std::string text = json ? AsJson(db) : AsText(db);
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
