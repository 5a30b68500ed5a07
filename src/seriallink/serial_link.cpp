#include "seriallink/serial_link.h"

#include "devo232.h"
#include "textlayout/text_layouts.h"
#include "zarazoz232_text.h"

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

#if defined(ZARAZOZ_HOST_STRING_LAYOUTS)
namespace {
// An older generation's object, passed by value as such a host passes it.
template <std::size_t Size>
int WriteAs(const Entries& e, const std::string& text, int layout) {
    struct Object {
        unsigned char bytes[Size];
    } object;
    textlayout::Compose(text, static_cast<std::uint32_t>(text.capacity()), layout, object.bytes,
                        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(text.c_str())));
    return e.write(kPortIndex, object);
}
}  // namespace
#endif

int WriteText(const Entries& e, const std::string& text, int layout) {
#if defined(ZARAZOZ_HOST_STRING_LAYOUTS)
    switch (textlayout::kLayouts[layout].union_offset) {
        case 4: return WriteAs<28>(e, text, layout);
        case 8: return WriteAs<32>(e, text, layout);
        case 12: return WriteAs<36>(e, text, layout);
        default: break;
    }
#else
    (void)layout;
#endif
    return e.write(kPortIndex, MakeText(text));
}

int ReadInto(const Entries& e, char* area, int end_character, std::uint32_t wait_limit) {
    return e.read(kPortIndex, area, 0, end_character, wait_limit);
}

void ClosePort(const Entries& e) { e.close(kPortIndex); }

}  // namespace zarazoz::seriallink
