// A command's hold on the adapter: the loaded module, the port and its
// label, the output and the stop flag. The port is given back as Close
// does when the session ends, however the command ends.
#pragma once

#include <string>

#include "command.h"
#include "common/received.h"
#include "common/stop_signals.h"
#include "output.h"
#include "zarazoz232_loader.h"

namespace zarazoz::host {

using tools::CatchStopSignals;
using tools::Stopped;

class Session {
public:
    // Loads the module and opens the port; `prints`: the command writes to
    // standard output. On failure it has said why, and ok() is false.
    // Without `open_port` the module alone, for a command that makes its
    // own adapter first (demo) and opens the port then.
    Session(const Invocation& in, bool prints, bool open_port = true);
    ~Session() { Close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return ok_; }
    const LoadedModule& module() const { return module_; }
    const PortSettings& port() const { return port_; }
    Output& out() { return out_; }

    // Opens the port (again, after Close); `quiet`: a failure is not said.
    bool Open(bool quiet = false);
    // Gives the port back now, before the command's last words.
    void Close();

    using Got = tools::Received;
    // One Read of at most `wait_ms`, never more than a slice of 200 ms, so
    // that a stop is seen within it. A library that cannot say how its port
    // is gets a pause after many early returns, so nothing spins.
    Got Receive(ZarazozMessage& msg, unsigned wait_ms);
    static constexpr unsigned kSliceMs = 200;
    // For a caller that waits on the port's descriptor itself (-1: it has
    // none to wait on): what has come, without waiting; kNone when nothing
    // has. The serial library tells a refused line from none by its count.
    int PortDescriptor() const;
    Got Take(ZarazozMessage& msg);
    // A whole line has come that the descriptor will not tell of.
    bool LineWaiting() const;
    // Lines refused since the session began.
    unsigned long long refused() const { return refused_; }
    // "zarazoz232: PORT: left out N line(s) ..." when any was; nothing else.
    void ReportRefused() const;

    // Whether a Read that came back early, or a failed Write, means the
    // port failed.
    bool PortFailed() const;
    // Each says what failed and answers the exit status 1.
    int PortWentAway();
    int WriteFailed(const std::string& frame_text);
    int OutputFailed();

private:
    LoadedModule module_;
    PortSettings port_;
    std::string module_dir_;
    Output out_;
    bool ok_ = false, open_ = false;
    unsigned long long refused_ = 0;
    int early_ = 0;  // early returns in a row
};

}  // namespace zarazoz::host
