#include "common/stop_signals.h"

#include <atomic>
#include <csignal>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace zarazoz::tools {

namespace {

// Set by a signal handler and read by any thread of a command (serve's
// reader among them): a lock-free atomic, which both may touch.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may set only a lock-free atomic");
void OnStop(int) { g_stop.store(1, std::memory_order_relaxed); }

#if defined(_WIN32)
// Ctrl-C, Ctrl-Break and the console closing end a command as SIGINT does
// on Linux. A closing console ends the process once this returns, so it
// waits a moment for the command's last words.
BOOL WINAPI OnConsole(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    g_stop.store(1, std::memory_order_relaxed);
    if (event == CTRL_CLOSE_EVENT) Sleep(2000);
    return TRUE;
}
#else
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
#endif

}  // namespace

void CatchStopSignals() {
#if defined(_WIN32)
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    SetConsoleCtrlHandler(OnConsole, TRUE);
#else
    // Without SA_RESTART: a wait ends at once and the command sees the stop.
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    for (int s : kStopSignals) sigaction(s, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool Stopped() { return g_stop.load(std::memory_order_relaxed) != 0; }

#if !defined(_WIN32)
StopSignalsHeld::StopSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kStopSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &before_);
    waiting_ = before_;
    for (int s : kStopSignals) sigdelset(&waiting_, s);
}

StopSignalsHeld::~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
#endif

}  // namespace zarazoz::tools
