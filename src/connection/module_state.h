// The state that the five entry points share, one instance per process.
// The host calls one entry point at a time, so nothing here is locked.
#pragma once

#include <string>

#include "platform/platform.h"
#include "seriallink/serial_link.h"
#include "textlayout/text_layouts.h"

namespace zarazoz::connection {

struct ModuleState {
    int open = 0;  // 1 from a successful serial Open until Close
    platform::LibraryHandle library = nullptr;
    seriallink::Entries entries;  // all null until an Open resolves a complete set
    std::string outgoing;         // the text last handed to the serial Write
#if defined(ZARAZOZ_HOST_STRING_LAYOUTS)
    // How hosts' text objects are read, and the layout outgoing text takes
    // when the setting names an older generation.
    textlayout::HostLayouts layouts;
#endif

    // The layout of the text handed to the serial library: 0, the modern
    // one, unless the setting names another.
    int OutgoingLayout() const {
#if defined(ZARAZOZ_HOST_STRING_LAYOUTS)
        return layouts.forced > 0 ? layouts.forced : 0;
#else
        return 0;
#endif
    }
};

ModuleState& State() noexcept;

}  // namespace zarazoz::connection
