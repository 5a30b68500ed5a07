// What the host tool was asked to do: the command line, checked whole before
// anything is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarazoz::host {

// candump's receive filters: id:mask accepts `received & mask == id & mask`,
// id~mask the opposite; a frame passes when any filter accepts it.
struct Filter {
    std::uint32_t id = 0, mask = 0;
    bool inverted = false;
    bool Accepts(std::uint32_t received) const { return ((received & mask) == (id & mask)) != inverted; }
};

struct Settings {
    std::string command;
    // The port once, normalised: "COM1" (also for -p COM01), or what -s or a
    // device path given to -p comes to.
    std::string port = "COM1";
    std::string device;  // -p PATH: the device the port is mapped to
    std::uint16_t selector = 5;
    bool port_given = false, selector_given = false;
    unsigned baud = 115200;
    unsigned wait_ms = 0;
    char time_mode = 0;      // dump -t: a, d, z or A
    bool log_lines = false;  // dump -L
    bool log_file = false;   // dump -l
    bool ignore_timestamps = false;  // play -t
    bool skip_unsupported = false;
    long long count = -1;
    std::vector<Filter> filters;
    std::vector<std::string> words;  // send: frames ("-": standard input); play: the file
    // gen, as cangen: the gap, and each field fixed (hex), r(andom) or i(ncrementing)
    unsigned gap_ms = 200;
    bool gap_given = false;
    std::string gen_id = "r", gen_length, gen_data = "r";  // no length: the fixed data's, else random
    bool verbose = false;  // gen, play: print each frame sent
    // sequence, as cansequence
    std::uint32_t sequence_id = 2;
    bool receive = false;        // -r
    bool stop_at_error = false;  // -e
    // dump
    long long idle_ms = -1;  // -T: end after this long without a frame
    bool ascii = false;      // -a
    // play
    long long count_loops = 1;  // -l: times through the file, -1 for ever
    struct Mapping {
        std::string port, from;  // COM1=can0
    };
    std::vector<Mapping> mappings;
    // isotp ACTION, as isotpsend, isotprecv and isotpdump
    struct IsoTp {
        std::string action;  // send, recv, request or dump
        std::optional<std::uint32_t> source, destination;  // -s TXID, -d RXID
        std::optional<std::uint8_t> padding;                // -p PAD
        unsigned timeout_ms = 1000;                         // -t MS
        std::uint8_t block_size = 0, st_min = 0;            // -b BS, -m STMIN
        long long count = 1;                                // -n COUNT, 0: for ever
        std::string message;                                // HEX
    } isotp;


    // The interface name in printed frames: COMn, or a device path's last part.
    std::string Interface() const;
};

// Exits with 2 and a one-line message for anything it cannot take.
Settings ParseArguments(int argc, char** argv);

[[noreturn]] void BadUsage(const std::string& message);

}  // namespace zarazoz::host
