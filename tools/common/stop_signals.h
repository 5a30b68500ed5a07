// How a command is asked to stop, in one place: SIGINT, SIGTERM and SIGHUP
// (Ctrl-C, Ctrl-Break and a closing console on Windows) set a flag every
// thread may read; a thread that waits long holds them off but in its wait.
#pragma once

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace zarazoz::tools {

// SIGPIPE is ignored besides, so that a closed pipe is an output error
// like any other.
void CatchStopSignals();
bool Stopped();

#if !defined(_WIN32)
// The stop signals blocked in this thread and in the threads it starts
// while it lives, but in a wait given `waiting()`: one that comes just
// before the wait still ends it at once (between a look at Stopped and the
// wait, it would wait for ever).
class StopSignalsHeld {
public:
    StopSignalsHeld();
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
    const sigset_t* waiting() const { return &waiting_; }

private:
    sigset_t before_, waiting_;
};
#endif

}  // namespace zarazoz::tools
