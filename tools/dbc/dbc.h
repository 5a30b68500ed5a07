// DBC databases: the messages of a bus and their signals by name, read from
// the files the field's tools write, and frames decoded into physical
// values. What the adapter cannot carry (29-bit identifiers, more than 8
// bytes) is read and listed; saying so is the user's business when it is
// used.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarazoz::dbc {

struct Signal {
    std::string name;
    unsigned start = 0, length = 0;  // as DBC numbers them
    bool little_endian = true;       // @1; @0 is Motorola's order
    bool is_signed = false;
    enum class Kind { kInteger, kFloat, kDouble } kind = Kind::kInteger;  // SIG_VALTYPE_
    double factor = 1, offset = 0, minimum = 0, maximum = 0;
    std::string unit;
    std::vector<std::string> receivers;
    bool multiplexor = false;                // M (or mNM: a multiplexor itself multiplexed)
    std::optional<std::uint64_t> selected_by;  // mN: present when the multiplexor is N
    // SG_MUL_VAL_ (extended multiplexing): present when the signal named
    // is within one of the ranges; replaces mN's plain rule.
    std::string selected_by_signal;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> selected_ranges;
    std::map<std::int64_t, std::string> value_names;  // VAL_, or a VAL_TABLE_ it names
    std::string comment;
    std::optional<double> start_value;  // GenSigStartValue, raw
};

struct Message {
    std::uint32_t identifier = 0;  // without the flag
    bool extended = false;         // 29 bits: bit 31 set in the file
    std::string name;
    unsigned length = 0;
    std::string sender;
    std::vector<std::string> senders;  // BO_TX_BU_, beside the sender
    std::vector<Signal> signals;
    std::string comment;
    std::optional<double> cycle_time_ms;  // GenMsgCycleTime
    const Signal* multiplexor() const;
};

struct Database {
    std::string version;
    std::vector<std::string> nodes;
    std::vector<Message> messages;
    // The message of an 11-bit identifier, or none.
    const Message* Find(std::uint32_t identifier, bool extended = false) const;
    const Message* FindByName(std::string_view name) const;
};

// `text` as a file holds it: UTF-8, or else Windows-1252 (Latin-1's
// superset), made UTF-8. `where` names it in errors ("bus.dbc").
// Refused: "bus.dbc:12: what was expected".
struct Read {
    std::optional<Database> database;
    std::string error;
};
Read Parse(std::string_view text, const std::string& where);
Read ReadFile(const std::string& path);
// Several files as one database; a message of the same identifier in two is
// refused.
Read Merge(std::vector<Database> databases, const std::string& where);

// A signal's raw value in `data` (length `size`), sign extended where it
// is signed; none when the frame is too short for it.
std::optional<std::int64_t> RawValue(const Signal& s, const std::uint8_t* data, std::size_t size);
// raw × factor + offset, or the float's or double's own value.
double Physical(const Signal& s, std::int64_t raw);

struct Decoded {
    const Signal* signal;
    std::int64_t raw;
    double value;
    const std::string* value_name;  // its name in the value table, or null
};
// Whether a frame of `m` with `data` carries `s`: always, unless it is
// multiplexed, then when its multiplexor (itself carried) selects it.
bool Selected(const Message& m, const Signal& s, const std::uint8_t* data, std::size_t size);

// The signals a frame of `m` carries: a multiplexed message's multiplexor
// and the signals it selects only.
std::vector<Decoded> Decode(const Message& m, const std::uint8_t* data, std::size_t size);

// The shortest text that reads back as exactly `value` ("1", "0.25",
// "-12.5", "1e+20").
std::string ShortestNumber(double value);

// The database as JSON, for scripts and the bus monitor's page: each
// message (identifier, name, length, senders, cycle time) with its signals
// (bit position, length, order, sign, type, factor, offset, range, unit,
// multiplexing, start value, value names).
std::string ToJson(const Database& db);

// A frame of `m` from its signals' values, each a physical value or one of
// its value names ("EngineSpeed", "2500"); signals not given take their
// start value, else 0. Refused, with the reason naming the signal and its
// range: an unknown signal, a value outside [min|max] (where max > min) or
// beyond its bits, a multiplexed message without its multiplexor, a signal
// its multiplexor does not select, a message the adapter cannot carry.
struct Encoded {
    std::vector<std::uint8_t> data;
    std::string error;
};
Encoded Encode(const Message& m, const std::vector<std::pair<std::string, std::string>>& values);

// What a frame says by the database, to follow its printed line, as
// cantools' single-line decode says it: " :: EngineData(EngineSpeed: 2500
// rpm, Gear: 'Drive')"; " :: EngineData: 3 bytes, the database says 8" for
// a length that differs; "" for an identifier it does not name.
std::string Describe(const Database& db, std::uint32_t identifier, const std::uint8_t* data, std::size_t size);

}  // namespace zarazoz::dbc
