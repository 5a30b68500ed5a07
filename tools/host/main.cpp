// zarazoz232: a host for the module, with the habits of can-utils: send as
// cansend, dump as candump, play as canplayer. It drives the module through
// its five entry points alone; beside them it asks the serial library the
// module loaded its own queries (PortStatus, PortDevice, OpenFailureReason).
// It links the serial library's core for two things: the device a COMn
// stands for, to name it in messages, and, only with a serial library that
// lacks the queries, to look at the named device itself.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "commands.h"
#include "port.h"
#include "settings.h"

namespace {

// A closed standard descriptor gets /dev/null, so that no device the tool
// opens can land on it; true when standard output was one of them.
bool StandardOutputWasClosed() {
#if defined(_WIN32)
    return false;
#else
    bool output_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 1) output_closed = true;
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) close(null);
    }
    return output_closed;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const bool output_closed = StandardOutputWasClosed();
    zarazoz::host::Settings s = zarazoz::host::ParseArguments(argc, argv);
    const bool prints = (s.command == "dump" && !s.log_file) || (s.command == "send" && s.wait_ms > 0) ||
                        s.command == "demo" || ((s.command == "gen" || s.command == "play") && s.verbose) ||
                        (s.command == "sequence" && s.receive) || s.command == "isotp";
    if (output_closed && prints) {
        std::fprintf(stderr, "zarazoz232: cannot write the output: %s\n", std::strerror(EBADF));
        return 1;
    }
    zarazoz::host::MapDevice(s);
    zarazoz::host::CatchStopSignals();
    zarazoz::LoadedModule m;
    std::string module_dir, error;
    if (!zarazoz::host::LoadModule(m, module_dir, error)) {
        std::fprintf(stderr, "zarazoz232: %s\n", error.c_str());
        return 1;
    }
    if (s.command == "send") return zarazoz::host::Send(m, s, module_dir);
    if (s.command == "dump") return zarazoz::host::Dump(m, s, module_dir);
    if (s.command == "play") return zarazoz::host::Play(m, s, module_dir);
    if (s.command == "gen") return zarazoz::host::Gen(m, s, module_dir);
    if (s.command == "sequence") return zarazoz::host::Sequence(m, s, module_dir);
    if (s.command == "isotp") return zarazoz::host::IsoTp(m, s, module_dir);
#if !defined(_WIN32)
    return zarazoz::host::Demo(m, module_dir);
#else
    return 2;
#endif
}
