// zarazoz232: a host for the module, with the habits of can-utils: send as
// cansend, dump as candump, play as canplayer. It drives the module through
// its five entry points alone; beside them it asks the serial library the
// module loaded its own queries (PortStatus, PortDevice, OpenFailureReason).
// It links the serial library's core for two things: the device a COMn
// stands for, to name it in messages, and, only with a serial library that
// lacks the queries, to look at the named device itself.
#include <cerrno>
#include <cstdio>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "command.h"
#include "session.h"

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
    using namespace zarazoz::host;
    const bool output_closed = StandardOutputWasClosed();
    try {
        Invocation in = ParseCommandLine(argc, argv);
        in.output_closed = output_closed;
        CatchStopSignals();
        for (const Command* c : Commands()) {
            if (in.command == c->name) return c->run(in);
        }
        return 2;
    } catch (const UsageError& e) {
        // Every session has given its port back by now.
        std::fprintf(stderr, "zarazoz232: %s\n", e.what());
        return 2;
    }
}
