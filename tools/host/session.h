// A command's hold on the adapter: the loaded module, the port and its
// label, the output and the stop flag. The port is given back as Close
// does when the session ends, however the command ends.
#pragma once

#include <string>

#include "command.h"
#include "output.h"
#include "zarazoz232_loader.h"

namespace zarazoz::host {

// SIGINT, SIGTERM and SIGHUP ask the running command to end; SIGPIPE is
// ignored, so that a closed pipe is an output error like any other.
void CatchStopSignals();
bool Stopped();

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
};

}  // namespace zarazoz::host
