// The Windows module and the Windows serial library on COM ports that Wine
// maps to adapter emulators: COM1 loops frames back, COM2 never answers the
// handshake, COM3 answers it wrongly, COM4 vanishes after its first frame.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "frames.h"
#include "module_harness.h"
#include "older_text.h"
#include "port_suite.h"

namespace testsupport {
namespace {

constexpr unsigned kLoopback = 5, kSilent = 6, kWrong = 7, kVanishing = 8;

// The emulators the script started: their ports are fixed and outlive a test.
class WinePorts {
public:
    static constexpr int kThreadFrames = 2000;  // Wine's serial layer is slow

    unsigned Loopback() { return kLoopback; }
    unsigned Answering(const std::string& mode) {
        return mode == "none" ? kSilent : mode == "wrong" ? kWrong : kLoopback;
    }
    unsigned Vanishing() { return kVanishing; }
    // Its emulator goes after its first frame.
    void Vanish(Module& module) { EXPECT_EQ(module.Write("1230211AA"), 0); }
    unsigned Unmapped() { return 13; }  // COM9
    std::string Counts() { return {}; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Wine, PortSuite, WinePorts);

using WineSerialTest = InstalledModuleTest;

TEST_F(WineSerialTest, AnOpenPortIsNotShared) {
    // Windows' serial drivers refuse a second open of a port opened without
    // sharing; Wine does not check sharing on devices at all.
    if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version")) {
        GTEST_SKIP() << "Wine does not enforce sharing on serial devices";
    }
    ASSERT_EQ(module->Open(kLoopback, 115200), 0);
    HANDLE second = CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    module->Close();
    second = CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
}

#if !defined(_WIN64)
// A host and the project's serial library under the older generation's
// setting: the module hands DeVo232.dll that generation's objects, and it
// reads them by the same table. Only 32-bit hosts come in generations.
TEST_F(WineSerialTest, FramesRoundTripInAnOlderGenerationsLayout) {
    SetEnvironmentVariableA("ZARAZOZ232_STRING_LAYOUT", "4");
    ASSERT_EQ(module->Open(kLoopback, 115200), 0);
    for (const std::string& f : {std::string("1230211AA"), std::string("7DF0802010C0000000000")}) {
        OlderText o{};
        o.size = static_cast<std::uint32_t>(f.size());
        if (f.size() <= 15) {
            std::memcpy(o.chars.inline_chars, f.c_str(), f.size() + 1);
            o.capacity = 15;
        } else {
            o.chars.pointer = f.c_str();
            o.capacity = o.size;
        }
        ASSERT_EQ(module->Raw("Write")(0, o), 0) << f;
        ZarazozMessage m{};
        ASSERT_EQ(module->Read(&m, 2000), 0) << f;
        EXPECT_EQ(FrameTextOf(m), f);
    }
    module->Close();
    SetEnvironmentVariableA("ZARAZOZ232_STRING_LAYOUT", nullptr);
}
#endif

struct PortSettings {
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
};

bool ReadSettings(const char* port, PortSettings& out) {
    HANDLE h = CreateFileA(port, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    out.dcb.DCBlength = sizeof out.dcb;
    const bool ok = GetCommState(h, &out.dcb) && GetCommTimeouts(h, &out.timeouts);
    CloseHandle(h);
    return ok;
}

bool WriteSettings(const char* port, const PortSettings& in) {
    HANDLE h = CreateFileA(port, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    PortSettings s = in;
    const bool ok = SetCommState(h, &s.dcb) && SetCommTimeouts(h, &s.timeouts);
    CloseHandle(h);
    return ok;
}

TEST_F(WineSerialTest, CloseGivesThePortBackWhatItHadBeforeOpen) {
    const char* port = "\\\\.\\COM1";
    PortSettings mine;
    ASSERT_TRUE(ReadSettings(port, mine));
    mine.dcb.BaudRate = 9600;
    mine.dcb.ByteSize = 7;
    mine.dcb.Parity = EVENPARITY;
    mine.dcb.fParity = TRUE;
    mine.dcb.StopBits = ONESTOPBIT;
    mine.timeouts = COMMTIMEOUTS{50, 2, 300, 3, 400};
    ASSERT_TRUE(WriteSettings(port, mine));
    PortSettings kept;
    ASSERT_TRUE(ReadSettings(port, kept));
    // What the device keeps of them (a pseudo-terminal has 8 bits, no parity).
    ASSERT_EQ(kept.dcb.BaudRate, 9600u);
    ASSERT_EQ(kept.dcb.StopBits, ONESTOPBIT);

    ASSERT_EQ(module->Open(kLoopback, 115200), 0);
    module->Close();
    PortSettings after;
    ASSERT_TRUE(ReadSettings(port, after));
    EXPECT_EQ(after.dcb.BaudRate, kept.dcb.BaudRate);
    EXPECT_EQ(after.dcb.ByteSize, kept.dcb.ByteSize);
    EXPECT_EQ(after.dcb.Parity, kept.dcb.Parity);
    EXPECT_EQ(after.dcb.StopBits, kept.dcb.StopBits);
    // Wine keeps timeouts with each handle, Windows with the port: compared
    // where the port keeps them at all.
    if (kept.timeouts.ReadTotalTimeoutConstant == 300) {
        EXPECT_EQ(after.timeouts.ReadIntervalTimeout, 50u);
        EXPECT_EQ(after.timeouts.ReadTotalTimeoutConstant, 300u);
        EXPECT_EQ(after.timeouts.WriteTotalTimeoutConstant, 400u);
    } else {
        std::printf("this port keeps no timeouts between handles\n");
    }
    PortSettings usual = mine;
    usual.dcb.BaudRate = 115200;
    usual.dcb.ByteSize = 8;
    usual.dcb.Parity = NOPARITY;
    usual.dcb.fParity = FALSE;
    usual.dcb.StopBits = TWOSTOPBITS;
    EXPECT_TRUE(WriteSettings(port, usual));
}

}  // namespace
}  // namespace testsupport
