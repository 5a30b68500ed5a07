/*
 * Drives the module's Write and Read against the serial double and checks both ends: what the
 * caller gets back and which calls reached the double. OpenConnected comes first in nearly every
 * test, because before any Open both functions refuse; it also clears the double's record, so
 * Kinds and Calls then show just the test's own traffic. For Read, a reply is queued on the double
 * before the call that takes it. Refusals are shown by a result of 1 together with an empty call
 * list or an untouched record.
 */
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "frames.h"
#include "module_fixture.h"

namespace testsupport {
namespace {

using TransferTest = ModuleTest;

// In the process's environment, where the module reads it on every system.
void SetSetting(const char* name, const char* value) {
#if defined(_WIN32)
    // A null value removes the variable here, so both branches treat nullptr as unset.
    SetEnvironmentVariableA(name, value);
#else
    // setenv must not be given a null value, so unsetting needs its own call.
    if (value) setenv(name, value, 1);
    else unsetenv(name);
#endif
}

// The line for every kind of frame text is the record tests' table; this is
// the wiring: the composed line, checksum appended, reaches the serial Write.
TEST_F(TransferTest, WriteSendsTheRecordLineWithItsChecksum) {
    // The handshake's own write is cleared from the record here, which is why calls[0] below is
    // the frame's line.
    OpenConnected();
    EXPECT_EQ(module->Write("1230211AA"), 0);
    const auto calls = serial->Calls();
    ASSERT_EQ(serial->Kinds(), "W");
    EXPECT_EQ(calls[0].port_index, 0);
    // The text 123 02 11AA becomes length 02, address 0123, type 00, then the data. The bytes
    // 02+01+23+00+11+AA add up to E1 in hex, and the checksum 1F brings that to 100, whose low
    // byte is zero.
    EXPECT_EQ(std::string(calls[0].text, calls[0].text_size), ":0201230011AA1F");
}

TEST_F(TransferTest, WritePassesOnTheSerialResult) {
    OpenConnected();
    // 1 is also the module's own refusal, and 5 and -1 are values it could only have from the
    // library, so a result mapped to plain success or failure would show.
    for (int result : {0, 5, 1, -1}) {
        serial->set_write_result(result);
        EXPECT_EQ(module->Write("1230211AA"), result);
    }
}

TEST_F(TransferTest, WriteAfterCloseStillReachesTheLibrary) {
    OpenConnected();
    module->Close();
    // Drops whatever Close recorded, so that the single W below can only be the later Write.
    serial->reset();
    serial->set_write_result(5);
    EXPECT_EQ(module->Write("1230211AA"), 5);
    EXPECT_EQ(serial->Kinds(), "W");
}

// The fixture has loaded the module but not opened it. The refusal has to come before any serial
// call, for Read as well as Write.
TEST_F(TransferTest, WriteAndReadBeforeAnyOpenCallNothing) {
    EXPECT_EQ(module->Write("1230211AA"), 1);
    ZarazozMessage m{};
    EXPECT_EQ(module->Read(&m, 10), 1);
    EXPECT_EQ(serial->Kinds(), "");
}

TEST_F(TransferTest, FrameTextShorterThanFiveIsRefused) {
    OpenConnected();
    // Three identifier digits and two length digits make five the least a frame can have; 7FF00,
    // with no data, is accepted in the round trip test below.
    for (const char* text : {"", "1", "123", "1230"}) EXPECT_EQ(module->Write(text), 1) << text;
    EXPECT_EQ(serial->Kinds(), "");
}

TEST_F(TransferTest, MalformedTextObjectsNeverReachOutsideTheirStorage) {
    OpenConnected();
    ZarazozText inline_oversized = zarazoz::MakeText("1230211AA");
    // The characters stay inline and only the size lies, so trusting it would read far past the
    // object.
    inline_oversized.size = 1u << 30;
#if defined(_WIN32) && !defined(_WIN64)
    // A 32-bit Windows host may be of any generation: what none of them
    // could have passed is refused.
    EXPECT_EQ(module->Write(inline_oversized), 1);
    ASSERT_EQ(serial->Kinds(), "");
#else
    // Capped to the inline room.
    EXPECT_EQ(module->Write(inline_oversized), 0);
    ASSERT_EQ(serial->Kinds(), "W");
#endif
    serial->reset();

    ZarazozText null_pointer = zarazoz::MakeText("");
    // A capacity beyond the inline room makes this a long form, whose characters are reached
    // through the pointer, here null.
    null_pointer.capacity = 100;
    null_pointer.size = 100;
    null_pointer.chars.pointer = nullptr;
    EXPECT_EQ(module->Write(null_pointer), 1);
    // A long form claiming more characters than its storage holds.
    static const char storage[17] = "1230211AA1111111";
    // The 16 stored characters would make a sendable frame, so the size alone causes the refusal.
    // 17 is one too many, and SIZE_MAX would wrap to 0 if the module added one to it before
    // comparing.
    for (size_t size : {size_t{17}, size_t{1000}, SIZE_MAX}) {
        ZarazozText overlong = zarazoz::MakeText(storage, 16);
        overlong.size = size;
        EXPECT_EQ(module->Write(overlong), 1) << size;
    }
    EXPECT_EQ(serial->Kinds(), "");
}

// The frame text is a std::string because one case carries a NUL in its middle, where a C string
// would end.
struct UnsendableCase {
    const char* label;
    std::string frame_text;
    int expected;
    const char* line;  // sent when expected is 0
};

// GoogleTest finds this through the type's namespace and prints the label in place of the object's
// raw bytes.
void PrintTo(const UnsendableCase& c, std::ostream* os) { *os << c.label; }

// ModuleTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FrameTextCharactersTest : public ModuleTest, public ::testing::WithParamInterface<UnsendableCase> {};

TEST_P(FrameTextCharactersTest, NothingThatCouldEndOrStartALineGoesOut) {
    const auto& p = GetParam();
    OpenConnected();
    EXPECT_EQ(module->Write(p.frame_text), p.expected);
    if (p.expected == 0) {
        ASSERT_EQ(serial->Kinds(), "W");
        const auto c = serial->Calls()[0];
        EXPECT_EQ(std::string(c.text, c.text_size), p.line);
    } else {
        EXPECT_EQ(serial->Kinds(), "");
    }
}

// Control characters and start marks are refused within the identifier, length or data, but
// dropped after the data: 1230111: has length 01, takes 11 and leaves the colon. In 7df02zz the
// letters keep their case and zz adds nothing to the sum, so 02+07+DF is E8 and the checksum 18.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTextCharactersTest,
    ::testing::Values(
        UnsendableCase{"InjectedRecords", "123FF:0201230011AA1F\r:00045600A6\r", 1, ""},
        UnsendableCase{"StartMarkInIdentifier", ":230211AA", 1, ""},
        UnsendableCase{"CarriageReturnInData", "12302\r1AA", 1, ""},
        UnsendableCase{"LineFeedInLength", "1230\n11AA", 1, ""},
        UnsendableCase{"NulInData", std::string("12302\0" "1AA", 9), 1, ""},
        UnsendableCase{"DeleteInData", "123021\x7f", 1, ""},
        UnsendableCase{"TabInData", "12301\t1", 1, ""},
        UnsendableCase{"LineEndAfterTheData", "1230211AA\r\n", 0, ":0201230011AA1F"},
        UnsendableCase{"StartMarkAfterTheData", "1230111:", 0, ":0101230011CA"},
        UnsendableCase{"LowerCaseAndPrintable", "7df02zz", 0, ":0207df00zz18"}),
    [](const auto& test) { return std::string(test.param.label); });

// Holds the line the double replies with and the fields Read must make of it; data may contain
// NULs, hence std::string.
struct ReadCase {
    const char* label;
    std::string reply;
    uint32_t identifier;
    uint8_t length;
    std::string data;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class ReadFrameTest : public ModuleTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadFrameTest, FillsTheRecordAndLeavesTheRest) {
    const auto& p = GetParam();
    OpenConnected();
    serial->PushReply(0, p.reply);
    unsigned char record[sizeof(ZarazozMessage)];
    // Filling with 0xEE lets the checks below tell bytes that Read wrote from bytes it left alone.
    std::memset(record, 0xEE, sizeof record);
    ASSERT_EQ(module->Read(reinterpret_cast<ZarazozMessage*>(record), 250), 0);
    ZarazozMessage m;
    std::memcpy(&m, record, sizeof m);
    EXPECT_EQ(m.identifier, p.identifier);
    EXPECT_EQ(m.reserved, 0xEE);
    EXPECT_EQ(m.length, p.length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.data), p.length), p.data);
    // Bytes past the received length keep the caller's content, so a caller must go by length and
    // not expect zeros.
    for (size_t i = p.length; i < ZARAZOZ_MAX_DATA; ++i) EXPECT_EQ(m.data[i], 0xEE) << i;
}

// In :02F1230011AAFF the address F123 gives identifier 123, as its top digit is dropped, and the
// checksum FF passes although 2F would be right, since checking is off by default. The last start
// mark counts only up to the first carriage return, so a second record after it is not used.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadFrameTest,
    ::testing::Values(
        ReadCase{"TwoBytes", ":0201230011AA1F\r", 0x123, 2, "\x11\xAA"},
        ReadCase{"AddressDigitAndChecksumIgnored", ":02F1230011AAFF\r", 0x123, 2, "\x11\xAA"},
        ReadCase{"NoData", ":00012300DC\r", 0x123, 0, ""},
        ReadCase{"RecordTypeOne", ":0207DF0111AA00\r", 0x7DF, 2, "\x11\xAA"},
        ReadCase{"EightBytes", ":0807df0002011c0000000000F3\r", 0x7DF, 8,
                 std::string("\x02\x01\x1c\x00\x00\x00\x00\x00", 8)},
        ReadCase{"WithoutCarriageReturn", ":0101230042XX", 0x123, 1, "\x42"},
        ReadCase{"OnlyTheFirstLine", ":0101230042XX\r:0201230011AA1F\r", 0x123, 1, "\x42"},
        // The record starts at its last start mark: noise before it is passed over.
        ReadCase{"NoiseBefore", "x:0201230011AA1F\r", 0x123, 2, "\x11\xAA"},
        ReadCase{"HandshakeLeftOver", "U:0207DF0011AA00\r", 0x7DF, 2, "\x11\xAA"},
        ReadCase{"CutLineBefore", ":0201:0201230011AA1F\r", 0x123, 2, "\x11\xAA"},
        ReadCase{"JunkOfFiveBytes", "\x01\xFFzz9:00012300DC\r", 0x123, 0, ""}),
    [](const auto& test) { return std::string(test.param.label); });

struct RefusedCase {
    const char* label;
    int result;
    std::string bytes;  // exactly what lands in the area
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class ReadRefusedTest : public ModuleTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ReadRefusedTest, ReturnsOneAndLeavesTheRecordUntouched) {
    OpenConnected();
    // Pushed with an explicit size, so the case decides whether a NUL is there at all.
    serial->push_read(GetParam().result, GetParam().bytes.data(), GetParam().bytes.size());
    unsigned char record[sizeof(ZarazozMessage)];
    std::memset(record, 0xEE, sizeof record);
    EXPECT_EQ(module->Read(reinterpret_cast<ZarazozMessage*>(record), 250), 1);
    for (unsigned char b : record) EXPECT_EQ(b, 0xEE);
}

// Each row breaks one rule. DataCutShort claims two bytes but has three digits, LengthOverDataArea
// really carries its nine bytes and fails on the length alone, and SerialFailureWithText holds a
// good line that the failing result overrides.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadRefusedTest,
    ::testing::Values(
        RefusedCase{"SerialFailureWithText", 1, std::string(":0201230011AA1F\r\0", 17)},
        RefusedCase{"SerialFailureNoText", 1, ""},
        RefusedCase{"EmptyText", 0, std::string("\0", 1)},
        RefusedCase{"OnlyCarriageReturn", 0, std::string("\r\0", 2)},
        RefusedCase{"TooShortForIdentifier", 0, std::string(":02012\r\0", 8)},
        RefusedCase{"DataCutShort", 0, std::string(":0201230011A\r\0", 14)},
        RefusedCase{"LengthOverDataArea", 0, std::string(":09012300112233445566778899AA\r\0", 31)},
        RefusedCase{"NegativeLength", 0, std::string(":-1012300\r\0", 11)},
        RefusedCase{"AreaFullWithoutNul", 0, std::string(1024, 'A')},
        RefusedCase{"NoStartMark", 0, std::string("0201230011AA1F\r\0", 16)},
        RefusedCase{"StartMarkOnlyAfterTheLineEnd", 0, std::string("xx0201230011AA1F\r:00012300DC\0", 29)},
        RefusedCase{"CutLineAfterNoise", 0, std::string("x:0201230011A\r\0", 15)}),
    [](const auto& test) { return std::string(test.param.label); });

TEST_F(TransferTest, ReadPassesTheWaitLimitAndCarriageReturn) {
    OpenConnected();
    for (uint32_t wait : {0u, 100u, 0xFFFFFFFFu}) {
        // Clears the previous round's call, so that calls[0] belongs to this wait value.
        serial->reset();
        serial->PushReply(0, ":00012300DC\r");
        ZarazozMessage m{};
        EXPECT_EQ(module->Read(&m, wait), 0);
        const auto calls = serial->Calls();
        ASSERT_EQ(serial->Kinds(), "R");
        EXPECT_EQ(calls[0].port_index, 0);
        EXPECT_TRUE(calls[0].area_given);
        EXPECT_EQ(calls[0].read_zero, 0);
        EXPECT_EQ(calls[0].end_character, 0x0D);
        EXPECT_EQ(calls[0].wait_limit, wait);
    }
}

TEST_F(TransferTest, ReadIntoNoRecordFailsAndConsumesNothing) {
    OpenConnected();
    serial->PushReply(0, ":00012300DC\r");
    // The null record is refused before the serial library is asked, so the queued reply is still
    // there for the Read below.
    EXPECT_EQ(module->Read(nullptr, 10), 1);
    EXPECT_EQ(serial->Kinds(), "");
    ZarazozMessage m{};
    EXPECT_EQ(module->Read(&m, 10), 0);
    EXPECT_EQ(FrameTextOf(m), "12300");
}

// Unlike a Read before any Open, one after Close still goes through to the library.
TEST_F(TransferTest, ReadDoesNotConsultTheOpenFlag) {
    OpenConnected();
    module->Close();
    serial->PushReply(0, ":00012300DC\r");
    ZarazozMessage m{};
    EXPECT_EQ(module->Read(&m, 10), 0);
    EXPECT_EQ(m.identifier, 0x123u);
}

TEST_F(TransferTest, FramesRoundTripThroughALoopbackLibrary) {
    OpenConnected();
    serial->set_loopback(1);
    // The frames cover two data bytes, none, and the full eight, with identifier 000 keeping its
    // leading zeros.
    for (const char* frame : {"1230211AA", "7FF00", "0000801020304050607FF"}) {
        ASSERT_EQ(module->Write(frame), 0);
        ZarazozMessage m{};
        ASSERT_EQ(module->Read(&m, 10), 0) << frame;
        EXPECT_EQ(FrameTextOf(m), frame);
    }
}

// ZARAZOZ232_VERIFY_CHECKSUM=1, read at Open: a line whose checksum fails or
// whose record type is not 00 is refused as a malformed one is; unset, or
// any other value, the module takes every line as it always has, and says
// nothing on the host's standard error of a value neither 1 nor 0 nor empty
// (the tools, which own theirs, say it).
TEST_F(TransferTest, TheChecksumSettingDecidesAtEachOpenWhetherBadLinesAreRefused) {
    struct Case {
        const char* setting;  // nullptr: unset
        bool checks;
    };
    // The first line is one off the right checksum 1F; the second has type 01, and its checksum is
    // wrong too, 5C being right; the third ends in FF where 2F is right.
    const char* bad[] = {":0201230011AA1E\r", ":0207DF0111AA00\r", ":02F1230011AAFF\r"};
    // Only the exact text 1 turns checking on; 11 and a 1 after a space do not.
    for (const Case& c : {Case{"1", true}, Case{nullptr, false}, Case{"0", false}, Case{"", false},
                          Case{"yes", false}, Case{"11", false}, Case{" 1", false}, Case{"true", false}}) {
        SetSetting("ZARAZOZ232_VERIFY_CHECKSUM", c.setting);
        ::testing::internal::CaptureStderr();
        OpenConnected();
        const std::string said = ::testing::internal::GetCapturedStderr();
        // Said on Windows through OutputDebugString, nowhere a host reads.
        EXPECT_EQ(said, "") << (c.setting ? c.setting : "unset");
        // Removing the variable before the reads shows that the value taken at Open stays in
        // force, and leaves nothing behind for later tests.
        SetSetting("ZARAZOZ232_VERIFY_CHECKSUM", nullptr);  // read at Open only
        for (const char* line : bad) {
            serial->PushReply(0, line);
            unsigned char record[sizeof(ZarazozMessage)];
            std::memset(record, 0x5A, sizeof record);
            EXPECT_EQ(module->Read(reinterpret_cast<ZarazozMessage*>(record), 10), c.checks ? 1 : 0)
                << (c.setting ? c.setting : "unset") << " " << line;
            if (c.checks) {
                for (unsigned char b : record) EXPECT_EQ(b, 0x5A);
            }
        }
        // A correct line must pass under every setting, which also shows that the refused lines
        // before it left nothing to spoil the next Read.
        serial->PushReply(0, ":0201230011AA1F\r");
        ZarazozMessage m{};
        EXPECT_EQ(module->Read(&m, 10), 0);
        EXPECT_EQ(m.identifier, 0x123u);
        // The same module serves all the settings, so it is closed here for the next pass to open
        // it anew and read its own value.
        module->Close();
    }
}

}  // namespace
}  // namespace testsupport
