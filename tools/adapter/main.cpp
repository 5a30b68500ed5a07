// zarazoz232-adapter: a CAN adapter on a pseudo-terminal, for work without hardware.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/frame_notation.h"
#include "emulator.h"

namespace {

zarazoz::adapter::Emulator* g_emulator = nullptr;

void OnSignal(int) {
    if (g_emulator) g_emulator->Stop();
}

void Usage(FILE* to) {
    std::fputs(
        "usage: zarazoz232-adapter [options]\n"
        "Plays a CAN adapter on a new pseudo-terminal and prints its device path.\n"
        "  --link PATH        also make a symbolic link PATH to the device\n"
        "  --handshake MODE   echo (answer U with U, default), none, wrong (answer X)\n"
        "  --no-loopback      do not send received frames back\n"
        "  --feed FILE        send the frames in FILE (frame text, 123#11AA or candump log\n"
        "                     lines) at each handshake of a host; implies --no-loopback\n"
        "  --repeat N         send the feed N times (default 1)\n"
        "  --rate FPS         frames per second for the feed (default: as fast as the line takes)\n"
        "  --vanish-after N   drop the line without a word after N received frames\n"
        "Stops on SIGINT or SIGTERM and prints its counts.\n",
        to);
}

bool LoadFeed(const char* path, std::vector<std::string>& frames) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "zarazoz232-adapter: cannot read %s: %s\n", path, std::strerror(errno));
        return false;
    }
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        const auto trimmed = line.find_first_not_of(" \t\r");
        if (trimmed == std::string::npos || line[trimmed] == '#') continue;
        const auto frame = zarazoz::tools::FrameFromFeedLine(line);
        if (!frame) {
            std::fprintf(stderr, "zarazoz232-adapter: %s:%u: not a frame: %s\n", path, number, line.c_str());
            return false;
        }
        frames.push_back(*frame);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    zarazoz::adapter::Options options;
    std::string link;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zarazoz232-adapter: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--link") {
            link = value();
        } else if (arg == "--handshake") {
            const std::string mode = value();
            if (mode == "echo") options.handshake = zarazoz::adapter::Handshake::kEcho;
            else if (mode == "none") options.handshake = zarazoz::adapter::Handshake::kSilent;
            else if (mode == "wrong") options.handshake = zarazoz::adapter::Handshake::kWrong;
            else {
                std::fprintf(stderr, "zarazoz232-adapter: unknown handshake mode %s\n", mode.c_str());
                return 2;
            }
        } else if (arg == "--no-loopback") {
            options.loopback = false;
        } else if (arg == "--feed") {
            if (!LoadFeed(value(), options.feed)) return 2;
            options.loopback = false;
        } else if (arg == "--repeat") {
            options.feed_repeat = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
        } else if (arg == "--vanish-after") {
            options.vanish_after = std::strtoull(value(), nullptr, 10);
        } else if (arg == "--rate") {
            options.feed_rate = std::strtod(value(), nullptr);
        } else if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "zarazoz232-adapter: unknown option %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }

    zarazoz::adapter::Emulator emulator(options);
    if (!emulator.Start()) {
        std::fprintf(stderr, "zarazoz232-adapter: %s\n", emulator.error().c_str());
        return 1;
    }
    if (!link.empty()) {
        // Replace only an old link, never a file that is not one.
        char old[8];
        if (readlink(link.c_str(), old, sizeof old) >= 0) unlink(link.c_str());
        if (symlink(emulator.device().c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "zarazoz232-adapter: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
            return 1;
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
