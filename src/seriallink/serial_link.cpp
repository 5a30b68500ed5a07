/*
 * Looks up the serial library's four entry points by name and calls them with the argument lists
 * it takes, every call on one fixed port index. Resolve has to have found all four before the
 * other functions run, since they call straight through the pointers.
 */
#include "seriallink/serial_link.h"

#include "devo232.h"
#include "text_layouts.h"

namespace zarazoz::seriallink {

namespace {
Entry Find(platform::LibraryHandle library, const char* name) noexcept {
    return reinterpret_cast<Entry>(platform::ResolveEntry(library, name));
}
}  // namespace

Entries Resolve(platform::LibraryHandle library) noexcept {
    Entries e;
    e.open = Find(library, "Open");
    e.write = Find(library, "Write");
    e.read = Find(library, "Read");
    e.close = Find(library, "Close");
    return e;
}

int OpenPort(const Entries& e, const char* port_name, std::uint32_t line_setting) {
    return e.open(kPortIndex, port_name, line_setting, DEVO232_PARITY_NONE, DEVO232_DATA_BITS_8,
                  DEVO232_STOP_BITS_TWO);
}

int WriteText(const Entries& e, const std::string& text, int layout) {
    // The lambda is generic so that it accepts whichever object type PassText hands it for the
    // row.
    return textlayout::PassText(text, layout, [&](const auto& object) { return e.write(kPortIndex, object); });
}

int ReadInto(const Entries& e, char* area, int end_character, std::uint32_t wait_limit) {
    return e.read(kPortIndex, area, 0, end_character, wait_limit);
}

void ClosePort(const Entries& e) { e.close(kPortIndex); }

}  // namespace zarazoz::seriallink
