#include <cstdio>
#include <cstring>
#include <string>

#include "../support/frames.h"
#include "module_fixture.h"

namespace testsupport {
namespace {

using TransferTest = ModuleTest;

struct WriteCase {
    const char* frame_text;
    const char* line;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.frame_text; }

class WriteLineTest : public ModuleTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteLineTest, SendsTheRecordLineWithItsChecksum) {
    OpenConnected();
    EXPECT_EQ(module->Write(GetParam().frame_text), 0);
    const auto calls = serial->Calls();
    ASSERT_EQ(serial->Kinds(), "W");
    EXPECT_EQ(calls[0].port_index, 0);
    EXPECT_EQ(std::string(calls[0].text, calls[0].text_size), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WriteLineTest,
    ::testing::Values(WriteCase{"1230211AA", ":0201230011AA1F"}, WriteCase{"12300", ":00012300DC"},
                      WriteCase{"7df0802011c0000000000", ":0807df0002011c0000000000F3"},
                      WriteCase{"12304AA", ":04012300AA2E"}, WriteCase{"12302", ":02012300DA"},
                      WriteCase{"1e0011", ":0101e00011D"},
                      // Text beyond the data part is not sent.
                      WriteCase{"1230111AAEXTRA", ":0101230011CA"}));

TEST_F(TransferTest, WritePassesOnTheSerialResult) {
    OpenConnected();
    for (int result : {0, 5, 1, -1}) {
        serial->set_write_result(result);
        EXPECT_EQ(module->Write("1230211AA"), result);
    }
}

TEST_F(TransferTest, WriteAfterCloseStillReachesTheLibrary) {
    OpenConnected();
    module->Close();
    serial->reset();
    serial->set_write_result(5);
    EXPECT_EQ(module->Write("1230211AA"), 5);
    EXPECT_EQ(serial->Kinds(), "W");
}

TEST_F(TransferTest, WriteAndReadBeforeAnyOpenCallNothing) {
    EXPECT_EQ(module->Write("1230211AA"), 1);
    ZarazozMessage m{};
    EXPECT_EQ(module->Read(&m, 10), 1);
    EXPECT_EQ(serial->Kinds(), "");
}

TEST_F(TransferTest, FrameTextShorterThanFiveIsRefused) {
    OpenConnected();
    for (const char* text : {"", "1", "123", "1230"}) EXPECT_EQ(module->Write(text), 1) << text;
    EXPECT_EQ(serial->Kinds(), "");
}

TEST_F(TransferTest, MalformedTextObjectsNeverReachOutsideTheirStorage) {
    OpenConnected();
    ZarazozText inline_oversized = zarazoz::MakeText("1230211AA");
    inline_oversized.size = 1u << 30;  // capped to the inline room
    EXPECT_EQ(module->write(0, inline_oversized), 0);
    ZarazozText null_pointer = zarazoz::MakeText("");
    null_pointer.capacity = 100;
    null_pointer.size = 100;
    null_pointer.chars.pointer = nullptr;
    EXPECT_EQ(module->write(0, null_pointer), 1);
    ASSERT_EQ(serial->Kinds(), "W");
}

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
    std::memset(record, 0xEE, sizeof record);
    ASSERT_EQ(module->Read(reinterpret_cast<ZarazozMessage*>(record), 250), 0);
    ZarazozMessage m;
    std::memcpy(&m, record, sizeof m);
    EXPECT_EQ(m.identifier, p.identifier);
    EXPECT_EQ(m.reserved, 0xEE);
    EXPECT_EQ(m.length, p.length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.data), p.length), p.data);
    for (size_t i = p.length; i < ZARAZOZ_MAX_DATA; ++i) EXPECT_EQ(m.data[i], 0xEE) << i;
}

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
        ReadCase{"OnlyTheFirstLine", ":0101230042XX\r:0201230011AA1F\r", 0x123, 1, "\x42"}),
    [](const auto& info) { return std::string(info.param.label); });

struct RefusedCase {
    const char* label;
    int result;
    std::string bytes;  // exactly what lands in the area
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class ReadRefusedTest : public ModuleTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ReadRefusedTest, ReturnsOneAndLeavesTheRecordUntouched) {
    OpenConnected();
    serial->push_read(GetParam().result, GetParam().bytes.data(), GetParam().bytes.size());
    unsigned char record[sizeof(ZarazozMessage)];
    std::memset(record, 0xEE, sizeof record);
    EXPECT_EQ(module->Read(reinterpret_cast<ZarazozMessage*>(record), 250), 1);
    for (unsigned char b : record) EXPECT_EQ(b, 0xEE);
}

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
        RefusedCase{"AreaFullWithoutNul", 0, std::string(1024, 'A')}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(TransferTest, ReadPassesTheWaitLimitAndCarriageReturn) {
    OpenConnected();
    for (uint32_t wait : {0u, 100u, 0xFFFFFFFFu}) {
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

TEST_F(TransferTest, ReadIntoNoRecordFails) {
    OpenConnected();
    serial->PushReply(0, ":00012300DC\r");
    EXPECT_EQ(module->Read(nullptr, 10), 1);
}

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
    for (const char* frame : {"1230211AA", "7FF00", "0000801020304050607FF"}) {
        ASSERT_EQ(module->Write(frame), 0);
        ZarazozMessage m{};
        ASSERT_EQ(module->Read(&m, 10), 0) << frame;
        EXPECT_EQ(FrameTextOf(m), frame);
    }
}

}  // namespace
}  // namespace testsupport
