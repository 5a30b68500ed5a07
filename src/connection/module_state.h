// The state that the five entry points share, one instance per process.
// The host calls one entry point at a time, so nothing here is locked.
#pragma once

#include <string>

#include "platform/platform.h"
#include "seriallink/serial_link.h"
#include "text_layouts.h"

namespace zarazoz::connection {

struct ModuleState {
    int open = 0;  // 1 from a successful serial Open until Close
    platform::LibraryHandle library = nullptr;
    seriallink::Entries entries;  // all null until an Open resolves a complete set
    std::string outgoing;         // the text last handed to the serial Write
    // How hosts' text objects are read, and the layout outgoing text takes.
    textlayout::HostTextReader texts;
    // ZARAZOZ232_VERIFY_CHECKSUM=1 at Open: Read refuses a line whose
    // checksum does not hold or whose record type is not 00.
    bool verify_checksum = false;
};

ModuleState& State() noexcept;

}  // namespace zarazoz::connection
