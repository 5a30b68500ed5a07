#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#if !defined(_WIN32)
#include <glob.h>
#include <sched.h>
#include <sys/mount.h>
#endif

#include "module_fixture.h"

namespace testsupport {
namespace {

using ConnectionTest = ModuleTest;

// The line setting reaches the serial library unchanged even at 0xFFFFFFFF, the largest 32-bit
// value; the module does not limit it.
TEST_F(ConnectionTest, OpenCallsSerialOpenWithPortNameSettingAndConstants) {
    serial->PushReply(0, "U");
    ASSERT_EQ(module->Open(5, 0xFFFFFFFFu), 0);
    const auto calls = serial->Calls();
    // An ASSERT, because the checks below index calls that exist only if the sequence is right.
    ASSERT_EQ(serial->Kinds(), "OWR");
    EXPECT_EQ(calls[0].port_index, 0);
    EXPECT_STREQ(calls[0].text, "COM1");
    EXPECT_EQ(calls[0].line_setting, 0xFFFFFFFFu);
    EXPECT_EQ(calls[0].constants[0], 0);
    EXPECT_EQ(calls[0].constants[1], 8);
    EXPECT_EQ(calls[0].constants[2], 2);
}

TEST_F(ConnectionTest, HandshakeSendsUAfterThePauseAndReadsUpToU) {
    serial->PushReply(0, "U");
    ASSERT_EQ(module->Open(5, 9600), 0);
    const auto calls = serial->Calls();
    ASSERT_EQ(serial->Kinds(), "OWR");
    // A lower bound of 200,000,000 ns, or 200 ms, between the two recorded calls: a busy machine
    // may stretch the pause, but nothing may shorten it.
    EXPECT_GE(calls[1].time_ns - calls[0].time_ns, 200 * 1000 * 1000LL);
    EXPECT_EQ(calls[1].port_index, 0);
    EXPECT_EQ(std::string(calls[1].text, calls[1].text_size), "U");
    EXPECT_EQ(calls[2].port_index, 0);
    EXPECT_TRUE(calls[2].area_given);
    EXPECT_EQ(calls[2].read_zero, 0);
    // 0x55 is 'U' itself, so the handshake read ends at the expected answer; frame reads end at a
    // carriage return instead.
    EXPECT_EQ(calls[2].end_character, 0x55);
    EXPECT_EQ(calls[2].wait_limit, 1000u);
    EXPECT_EQ(module->UpdateRxFilter(0), 1);
}

struct PortCase {
    unsigned selector;
    const char* name;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.selector; }

class SelectorTest : public ModuleTest, public ::testing::WithParamInterface<PortCase> {};

// The number is the low 16 bits of the selector less 4, worked out so that small selectors go
// negative and do not wrap: 3 gives -1, while 65535 gives 65531. 0x10005 is first cut to 5 and so
// names COM1.
TEST_P(SelectorTest, SelectorLessFourNamesThePort) {
    serial->PushReply(0, "U");
    // Raw, so that the module itself cuts the selector to 16 bits.
    ASSERT_EQ(module->Raw("Open")(0, 0, 0, static_cast<int>(GetParam().selector), 0, 0, 115200u), 0);
    EXPECT_STREQ(serial->Calls().at(0).text, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Selectors, SelectorTest,
                         ::testing::Values(PortCase{5, "COM1"}, PortCase{14, "COM10"},
                                           PortCase{4, "COM0"}, PortCase{3, "COM-1"},
                                           PortCase{0, "COM-4"}, PortCase{65535, "COM65531"},
                                           // Only the low 16 bits are the selector.
                                           PortCase{0x10005, "COM1"}));

struct SerialOpenCase {
    int serial_result;
    int expected;
    const char* calls;
    int filter_answer;
};

void PrintTo(const SerialOpenCase& c, std::ostream* os) { *os << c.serial_result; }

class SerialOpenResultTest : public ModuleTest,
                             public ::testing::WithParamInterface<SerialOpenCase> {};

// Results 2 and -1 count as success: the handshake runs and the port is open afterwards. With 1
// the record stops at "O", Open answers 1 and the filter probe answers 0.
TEST_P(SerialOpenResultTest, OnlyOneMeansFailure) {
    const auto& p = GetParam();
    serial->set_open_result(p.serial_result);
    // Queued for the failing row too, so a lone "O" there means that the handshake was not begun,
    // not that it went unanswered.
    serial->PushReply(0, "U");
    EXPECT_EQ(module->Open(5, 115200), p.expected);
    EXPECT_EQ(serial->Kinds(), p.calls);
    EXPECT_EQ(module->UpdateRxFilter(7), p.filter_answer);
}

INSTANTIATE_TEST_SUITE_P(Results, SerialOpenResultTest,
                         ::testing::Values(SerialOpenCase{0, 0, "OWR", 1},
                                           SerialOpenCase{2, 0, "OWR", 1},
                                           SerialOpenCase{-1, 0, "OWR", 1},
                                           SerialOpenCase{1, 1, "O", 0}));

struct HandshakeCase {
    const char* label;
    int read_result;
    std::string reply;  // bytes copied into the area; empty: none at all
    int expected;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.label; }

class HandshakeReplyTest : public ModuleTest,
                           public ::testing::WithParamInterface<HandshakeCase> {};

// Whole lines, from ':' to the carriage return, are passed over, and the first byte after them
// must be 'U'. ":0201230011AA1F\rXU" fails on the X, and ":02:01\rU" fails because a line may hold
// one start mark only. The result of the serial read does not count: a U delivered with result 1
// is accepted.
TEST_P(HandshakeReplyTest, FirstByteDecides) {
    const auto& p = GetParam();
    // An empty reply queues nothing and leaves read_result unused. The "Empty" row is different:
    // its string holds one NUL byte, which is delivered.
    if (!p.reply.empty()) serial->push_read(p.read_result, p.reply.data(), p.reply.size());
    EXPECT_EQ(module->Open(5, 115200), p.expected);
    // Whatever the reply, the port is open until Close.
    EXPECT_EQ(module->UpdateRxFilter(0), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HandshakeReplyTest,
    ::testing::Values(HandshakeCase{"U", 0, std::string("U\0", 2), 0},
                      HandshakeCase{"UThenMore", 0, std::string("UXYZ\0", 5), 0},
                      HandshakeCase{"UWithFailedRead", 1, std::string("U\0", 2), 0},
                      HandshakeCase{"X", 0, std::string("X\0", 2), 1},
                      HandshakeCase{"Empty", 0, std::string("\0", 1), 1},
                      HandshakeCase{"NothingDelivered", 1, "", 1},
                      HandshakeCase{"XThenU", 0, std::string("XU\0", 3), 1},
                      // A busy bus: the lines that were on the line before the U.
                      HandshakeCase{"LinesThenU", 0, std::string(":0201230011AA1F\r:00123001E\rU\0", 28), 0},
                      HandshakeCase{"LineThenXU", 0, std::string(":0201230011AA1F\rXU\0", 20), 1},
                      HandshakeCase{"CutLineThenU", 0, std::string("0011AA1F\rU\0", 11), 1},
                      HandshakeCase{"LineWithoutEndThenU", 0, std::string(":0201230011AA1FU\0", 17), 1},
                      HandshakeCase{"TwoStartsInOneLine", 0, std::string(":02:01\rU\0", 10), 1},
                      HandshakeCase{"LinesOnly", 0, std::string(":00123001E\r\0", 12), 1},
                      HandshakeCase{"LinesFillingTheArea", 0, ":" + std::string(62, '0') + "\r", 1}),
    [](const auto& test) { return std::string(test.param.label); });

// An Open that answers 1 may still have left the port open, so a host has to call Close after a
// failed handshake as well.
TEST_F(ConnectionTest, FailedHandshakeLeavesPortOpenUntilClose) {
    serial->PushReply(0, "X");
    ASSERT_EQ(module->Open(5, 115200), 1);
    EXPECT_EQ(module->UpdateRxFilter(0), 1);
    serial->reset();

    // Open again succeeds at once, without a new handshake.
    EXPECT_EQ(module->Open(5, 115200), 0);
    EXPECT_EQ(serial->Kinds(), "");

    EXPECT_EQ(module->Close(), 0);
    const auto calls = serial->Calls();
    ASSERT_EQ(serial->Kinds(), "C");
    EXPECT_EQ(calls[0].port_index, 0);
    EXPECT_EQ(module->UpdateRxFilter(0), 0);
}

// The second Open names another port and speed, yet answers 0 and changes nothing: the first port
// stays in use until Close.
TEST_F(ConnectionTest, OpenWhileOpenMakesNoSerialCall) {
    OpenConnected();
    EXPECT_EQ(module->Open(6, 9600), 0);
    EXPECT_EQ(serial->Kinds(), "");
}

// Close answers 0 in every state, but the serial library is told only on the change from open to
// closed.
TEST_F(ConnectionTest, CloseCallsSerialCloseOnceAndOnlyWhenOpen) {
    EXPECT_EQ(module->Close(), 0);
    EXPECT_EQ(serial->Kinds(), "");
    OpenConnected();
    EXPECT_EQ(module->Close(), 0);
    EXPECT_EQ(module->Close(), 0);
    EXPECT_EQ(serial->Kinds(), "C");
}

TEST_F(ConnectionTest, ReopenAfterCloseRunsTheWholeOpenAgain) {
    OpenConnected();
    module->Close();
    serial->reset();
    serial->PushReply(0, "U");
    EXPECT_EQ(module->Open(14, 115200), 0);
    EXPECT_EQ(serial->Kinds(), "OWR");
    EXPECT_STREQ(serial->Calls()[0].text, "COM10");
}

TEST_F(ConnectionTest, UpdateRxFilterAnswersOpenWhateverTheFilter) {
    for (int filter : {0, 1, -1, 0x7FF, INT32_MIN}) EXPECT_EQ(module->UpdateRxFilter(filter), 0);
    OpenConnected();
    for (int filter : {0, 1, -1, 0x7FF, INT32_MIN}) EXPECT_EQ(module->UpdateRxFilter(filter), 1);
    EXPECT_EQ(serial->Kinds(), "");  // nothing reaches the adapter
}

#if !defined(_WIN32)
// A serial library installed on the machine (the project's own packages) is
// found by the module's search of the system's folders: it is hidden in a
// mount namespace of this test process's own, which ends with the process.
std::string HideInstalledSerialLibraries() {
    // Zeroed, so that gl_pathc is 0 before the first glob and globfree is valid even if nothing
    // matches.
    glob_t found{};
    for (const char* pattern : {"/lib/libDeVo232.so", "/lib/*/libDeVo232.so", "/usr/lib/libDeVo232.so",
                                "/usr/lib/*/libDeVo232.so", "/usr/local/lib/libDeVo232.so",
                                "/usr/local/lib/*/libDeVo232.so", "/lib64/libDeVo232.so", "/usr/lib64/libDeVo232.so"}) {
        // GLOB_APPEND may only follow a call that has filled the list, hence the test of gl_pathc.
        // A pattern without a match is normal, so the result is not looked at.
        glob(pattern, found.gl_pathc ? GLOB_APPEND : 0, nullptr, &found);
    }
    std::string why;
    if (found.gl_pathc > 0) {
        // The order matters: the process first gets its own mount namespace, then makes all mounts
        // in it private. Without the second step the mounts below could spread back to the rest of
        // the system. Both need privileges, so they are tried only if a library was found.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("cannot hide the installed ") + found.gl_pathv[0] + ": " + std::strerror(errno);
        }
        for (std::size_t i = 0; why.empty() && i < found.gl_pathc; ++i) {
            // Binding /dev/null over the file leaves its path in place but with nothing the loader
            // can load. A file listed under two paths merely gets a second mount on top.
            if (mount("/dev/null", found.gl_pathv[i], nullptr, MS_BIND, nullptr) != 0) {
                why = std::string("cannot hide ") + found.gl_pathv[i] + ": " + std::strerror(errno);
            }
        }
    }
    globfree(&found);
    return why;
}
#endif

class MissingLibraryTest : public ModuleTest {
protected:
    void SetUp() override {
#if defined(_WIN32)
        // Windows hands out a loaded DLL to any load by its bare name; only
        // a process that holds none can show the library missing.
        if (GetModuleHandleA(kSerialFile)) GTEST_SKIP() << "a serial library is already loaded";
#else
        // Skipping returns before Load, so module stays null and the inherited TearDown has
        // nothing to unload.
        if (const std::string why = HideInstalledSerialLibraries(); !why.empty()) GTEST_SKIP() << why;
#endif
        Load("none");
    }
};

TEST_F(MissingLibraryTest, OpenFailsAndNothingIsOpen) {
    ASSERT_FALSE(serial->library.loaded());
    EXPECT_EQ(module->Open(5, 115200), 1);
    EXPECT_EQ(module->UpdateRxFilter(1), 0);
    EXPECT_EQ(module->Close(), 0);
    EXPECT_EQ(module->Write("1230211AA"), 1);
    ZarazozMessage m{};
    EXPECT_EQ(module->Read(&m, 10), 1);
}

class IncompleteLibraryTest : public ModuleTest {
protected:
    void SetUp() override { Load("partial"); }
};

// One missing entry is enough to fail Open before the serial open is called, though the other
// entries could be found.
TEST_F(IncompleteLibraryTest, OpenFailsAndNoEntryIsEverCalled) {
    ASSERT_TRUE(serial->library.loaded());
    ASSERT_EQ(serial->library.Get<void*>("Read"), nullptr);
    EXPECT_EQ(module->Open(5, 115200), 1);
    EXPECT_EQ(module->UpdateRxFilter(1), 0);
    EXPECT_EQ(module->Write("1230211AA"), 1);
    ZarazozMessage m{};
    EXPECT_EQ(module->Read(&m, 10), 1);
    EXPECT_EQ(module->Close(), 0);
    EXPECT_EQ(serial->Kinds(), "");
}

}  // namespace
}  // namespace testsupport
