// What a read of the adapter's line gave, as every receiving command and
// serve's hub take it.
#pragma once

namespace zarazoz::tools {

enum class Received {
    kFrame,    // a frame, its identifier within 7FF
    kNone,     // nothing within the wait, or a stop
    kRefused,  // a line the module refused, or noise above 7FF; counted
    kFailed,   // the port failed; not said yet
};

}  // namespace zarazoz::tools
