// The module's Write and Read through a fuzzing serial library: whatever the
// host's frame text and whatever lands in the receive area, the module sends
// exactly the composed line, and Read does what the record model (written
// from the description, apart from the module's parser) says: with the
// checksum check off and on, each line it must take taken with every field,
// each it must refuse refused with the record untouched.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "record_line.h"
#include "record_model.h"
#include "zarazoz232_loader.h"

namespace {

struct Loaded {
    Loaded() {
        const std::string dir = zarazoz::ExecutableDirectory() + "/stage/";
        serial = dlopen((dir + "libDeVo232.so").c_str(), RTLD_NOW);
        if (!serial || !module.Load(dir + "libZARAZOZ232.so") || !checked.Load(dir + "checked-libZARAZOZ232.so")) {
            std::abort();
        }
        set_reply = reinterpret_cast<void (*)(int, const char*, size_t)>(dlsym(serial, "FuzzDouble_SetReply"));
        written = reinterpret_cast<const char* (*)(size_t*)>(dlsym(serial, "FuzzDouble_Written"));
        set_reply(0, "U", 1);
        unsetenv("ZARAZOZ232_VERIFY_CHECKSUM");
        if (module.Open(zarazoz::SelectorFor(1), 115200u) != 0) std::abort();
        set_reply(0, "U", 1);
        setenv("ZARAZOZ232_VERIFY_CHECKSUM", "1", 1);
        if (checked.Open(zarazoz::SelectorFor(1), 115200u) != 0) std::abort();
        unsetenv("ZARAZOZ232_VERIFY_CHECKSUM");
    }

    void* serial;
    zarazoz::LoadedModule module, checked;  // the checksum check off, on
    void (*set_reply)(int, const char*, size_t);
    const char* (*written)(size_t*);
};

Loaded& L() {
    static Loaded l;
    return l;
}

}  // namespace

// Input: one byte splitting it, one byte of read result (and, in its bit 2,
// the checksum check), then the frame text and the bytes the serial Read
// delivers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    Loaded& l = L();
    const std::size_t split = std::min<std::size_t>(data[0], size - 2);
    const int read_result = data[1] % 3;
    const bool check = (data[1] & 4) != 0;
    const std::string frame(reinterpret_cast<const char*>(data + 2), split);
    const std::string reply(reinterpret_cast<const char*>(data + 2 + split), size - 2 - split);

    const std::string before = [&] {
        size_t n = 0;
        const char* p = l.written(&n);
        return std::string(p, n);
    }();
    const int sent = l.module.Write(frame);
    size_t n = 0;
    const char* p = l.written(&n);
    const std::string after(p, n);
    std::string composed;
    if (!zarazoz::record::ComposeRecordLine(frame, composed)) {
        if (sent != 1 || after != before) std::abort();
    } else {
        zarazoz::record::AppendChecksum(composed);
        if (sent != 0 || after != composed) std::abort();
    }

    l.set_reply(read_result, reply.data(), reply.size());
    unsigned char record[sizeof(ZarazozMessage)];
    std::memset(record, 0xA5, sizeof record);
    const zarazoz::LoadedModule& reader = check ? l.checked : l.module;
    const int got = reader.Read(reinterpret_cast<ZarazozMessage*>(record), 10u);

    unsigned char expected[sizeof(ZarazozMessage)];
    std::memset(expected, 0xA5, sizeof expected);
    const bool deliverable = read_result == 0 && model::Receive(reply, check, expected);
    if (got != (deliverable ? 0 : 1) || std::memcmp(record, expected, sizeof record) != 0) std::abort();
    return 0;
}
