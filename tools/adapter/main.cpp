// zarazoz232-adapter: a CAN adapter on a pseudo-terminal, for work without hardware.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/arguments.h"
#include "common/frame_notation.h"
#include "emulator.h"

namespace {

zarazoz::adapter::Emulator* g_emulator = nullptr;

void OnSignal(int) {
    if (g_emulator) g_emulator->Stop();
}

void Usage(FILE* to) {
    std::fputs(
        "Usage: zarazoz232-adapter [OPTION]...\n"
        "Play a CAN adapter on a new pseudo-terminal, for hosts of the ZARAZOZ232 module\n"
        "without hardware: print its device path, answer each host's handshake, check\n"
        "every record line it receives, and loop frames back or feed frames of its own.\n"
        "\n"
        "Options:\n"
        "  --link PATH          also make a symbolic link PATH to the device; PATH must not\n"
        "                       exist (a link an earlier emulator left to a vanished device\n"
        "                       is replaced)\n"
        "  --handshake MODE     echo (answer U with U, default), none, wrong (answer X)\n"
        "  --no-loopback        do not send received frames back\n"
        "  --feed FILE          send the frames in FILE (frame text, 123#11AA or candump\n"
        "                       log lines) at each handshake of a host; implies\n"
        "                       --no-loopback\n"
        "  --repeat N           send the feed N times (default 1)\n"
        "  --rate FPS           frames per second for the feed, 0.001 to 10000000\n"
        "                       (default: as fast as the line takes)\n"
        "  --log-timing         keep the gaps between the log's time stamps, as canplayer\n"
        "  --skip-unsupported   skip frames the adapter cannot carry (29-bit, remote, CAN\n"
        "                       FD, error frames) and count them, instead of refusing the\n"
        "                       file\n"
        "  --vanish-after N     drop the line without a word after N received frames\n"
        "  --isotp-ecu TXID:RXID\n"
        "                       play an ECU on ISO-TP: answer each message received on\n"
        "                       TXID with the same bytes, the first plus 0x40 (UDS's\n"
        "                       positive response), on RXID; implies --no-loopback\n"
        "  --isotp-bs N         the ECU's block size in its flow control (default 0)\n"
        "  --isotp-stmin MS     the ECU's STmin in its flow control, 0 to 127 (default 0)\n"
        "  -h, --help           print this help\n"
        "  --version            print the version\n"
        "\n"
        "It stops on SIGINT or SIGTERM and prints its counts.\n"
        "\n"
        "Exit status:\n"
        "  0 stopped, 1 no pseudo-terminal, 2 bad arguments or an unreadable feed file.\n"
        "\n"
        "Examples:\n"
        "  zarazoz232-adapter --link /tmp/ttyCAN &\n"
        "                       a loopback adapter at /tmp/ttyCAN, for\n"
        "                       DEVO232_COM1=/tmp/ttyCAN zarazoz232 -w 500 send 123#11AA\n"
        "  zarazoz232-adapter --feed bus.log --log-timing\n"
        "                       an adapter that sends a log's frames with its timing\n",
        to);
}

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "zarazoz232-adapter: %s\n", message.c_str());
    std::exit(2);
}

bool StaleLink(const std::string& link) {
    char target[256] = {};
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    struct stat st {};
    return n > 0 && std::strncmp(target, "/dev/pts/", 9) == 0 && ::stat(target, &st) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    using zarazoz::tools::ParsePositive;
    using zarazoz::tools::ParseUnsigned;
    zarazoz::adapter::Options options;
    std::string link, feed;
    bool skip_unsupported = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail(arg + " needs a value");
            return argv[++i];
        };
        unsigned long long n = 0;
        if (arg == "--link") {
            link = value();
        } else if (arg == "--handshake") {
            const std::string mode = value();
            if (mode == "echo") options.handshake = zarazoz::adapter::Handshake::kEcho;
            else if (mode == "none") options.handshake = zarazoz::adapter::Handshake::kSilent;
            else if (mode == "wrong") options.handshake = zarazoz::adapter::Handshake::kWrong;
            else Fail("unknown handshake mode " + mode + " (echo, none or wrong)");
        } else if (arg == "--no-loopback") {
            options.loopback = false;
        } else if (arg == "--feed") {
            feed = value();
            options.loopback = false;
        } else if (arg == "--repeat") {
            const std::string v = value();
            if (!ParseUnsigned(v, 0xFFFFFFFFu, n) || n == 0) Fail("--repeat takes a whole number from 1: " + v);
            options.feed_repeat = static_cast<unsigned>(n);
        } else if (arg == "--vanish-after") {
            const std::string v = value();
            if (!ParseUnsigned(v, ~0ull, n) || n == 0) Fail("--vanish-after takes a whole number from 1: " + v);
            options.vanish_after = n;
        } else if (arg == "--rate") {
            const std::string v = value();
            // Within these the pacing's nanoseconds neither overflow nor vanish.
            if (!ParsePositive(v, options.feed_rate) || options.feed_rate < 0.001 || options.feed_rate > 1e7) {
                Fail("--rate takes frames per second from 0.001 to 10000000: " + v);
            }
        } else if (arg == "--isotp-ecu") {
            const std::string v = value();
            const auto colon = v.find(':');
            unsigned long long listen = 0, answer = 0;
            if (colon == std::string::npos || !zarazoz::tools::ParseHex(v.substr(0, colon), 3, 0x7FF, listen) ||
                !zarazoz::tools::ParseHex(v.substr(colon + 1), 3, 0x7FF, answer)) {
                Fail("--isotp-ecu takes TXID:RXID, 11-bit identifiers in hex such as 7E0:7E8: " + v);
            }
            options.ecu = true;
            options.ecu_listen = static_cast<std::uint32_t>(listen);
            options.ecu_answer = static_cast<std::uint32_t>(answer);
            options.loopback = false;
        } else if (arg == "--isotp-bs") {
            const std::string v = value();
            if (!ParseUnsigned(v, 255, n)) Fail("--isotp-bs takes a block size from 0 to 255: " + v);
            options.ecu_block_size = static_cast<std::uint8_t>(n);
        } else if (arg == "--isotp-stmin") {
            const std::string v = value();
            if (!ParseUnsigned(v, 127, n)) Fail("--isotp-stmin takes milliseconds from 0 to 127: " + v);
            options.ecu_st_min = static_cast<std::uint8_t>(n);
        } else if (arg == "--log-timing") {
            options.log_timing = true;
        } else if (arg == "--skip-unsupported") {
            skip_unsupported = true;
        } else if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("zarazoz232-adapter %s\n", ZARAZOZ_VERSION);
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            Fail("unknown option " + arg + " (--help lists them)");
        } else {
            Fail("unexpected argument " + arg + " (--help lists the options)");
        }
    }
    if (options.log_timing && options.feed_rate > 0) Fail("--log-timing and --rate exclude each other");
    if ((options.log_timing || options.feed_rate > 0 || options.feed_repeat != 1) && feed.empty()) {
        Fail("--rate, --repeat and --log-timing need --feed");
    }
    unsigned long skipped = 0;
    if (!feed.empty()) {
        auto file = zarazoz::tools::ReadFrameFile(feed, skip_unsupported);
        if (!file.error.empty()) Fail(file.error);
        options.feed = std::move(file.frames);
        skipped = file.skipped;
        if (skipped) std::fprintf(stderr, "zarazoz232-adapter: %s: skipped %lu frame(s) the adapter cannot carry\n", feed.c_str(), skipped);
    }

    zarazoz::adapter::Emulator emulator(options);
    if (!emulator.Start()) {
        std::fprintf(stderr, "zarazoz232-adapter: %s\n", emulator.error().c_str());
        return 1;
    }
    if (!link.empty()) {
        // Only a link an earlier emulator left, to a pseudo-terminal that is
        // gone, is replaced; anything else at PATH is the user's.
        if (StaleLink(link)) unlink(link.c_str());
        if (symlink(emulator.device().c_str(), link.c_str()) != 0) {
            Fail("cannot link " + link + ": " + (errno == EEXIST ? std::string("it exists and is not a link this emulator left")
                                                                  : std::string(std::strerror(errno))));
        }
    }
    g_emulator = &emulator;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::printf("%s\n", emulator.device().c_str());
    std::fflush(stdout);
    emulator.Run();
    g_emulator = nullptr;
    if (!link.empty()) {
        char target[256] = {};
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && emulator.device() == target) unlink(link.c_str());
    }

    const auto c = emulator.counts();
    std::printf("handshakes %llu, frames received %llu, checksum errors %llu, frames sent %llu\n",
                static_cast<unsigned long long>(c.handshakes), static_cast<unsigned long long>(c.frames),
                static_cast<unsigned long long>(c.checksum_errors), static_cast<unsigned long long>(c.sent));
    return 0;
}
