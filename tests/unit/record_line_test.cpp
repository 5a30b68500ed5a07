/*
 * Pins the text form of a record: a colon, two length digits, four address digits, two type
 * digits, the data and a two-digit checksum. Frame text is composed into such a line and the
 * checksum appended as a separate step; other tests parse lines into a ZarazozMessage or ask
 * whether a line holds as a whole. Parsing needs no checksum, so only the RecordLineHolds cases
 * show a damaged line being refused. Records are filled with a known byte before most parses, so
 * that a stray write shows.
 */
#include "record_line.h"
#include "record_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zarazoz::record {
namespace {

std::string Compose(const std::string& frame_text) {
    std::string line;
    // EXPECT rather than ASSERT, because googletest's fatal assertions compile only in functions
    // returning void.
    EXPECT_TRUE(ComposeRecordLine(frame_text, line)) << frame_text;
    AppendChecksum(line);
    return line;
}

struct ComposeCase {
    const char* frame_text;
    const char* line;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ComposeCase; without it a failing case is printed as raw bytes.
void PrintTo(const ComposeCase& c, std::ostream* os) { *os << c.frame_text; }

class ComposeTest : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(ComposeTest, BuildsTheLineAndAppendsItsChecksum) {
    EXPECT_EQ(Compose(GetParam().frame_text), GetParam().line);
}

// "1230211AA" splits into identifier 123, length 02 and data 11AA; the identifier is widened to
// 0123 and type 00 put in. The bytes 02+01+23+00+11+AA add up to E1, and 100-E1 gives the checksum
// 1F. A length field larger than the data is kept as it stands, as in "12304AA", and the case of
// the digits is kept too.
INSTANTIATE_TEST_SUITE_P(
    Frames, ComposeTest,
    ::testing::Values(ComposeCase{"1230211AA", ":0201230011AA1F"}, ComposeCase{"12300", ":00012300DC"},
                      ComposeCase{"7df0802011c0000000000", ":0807df0002011c0000000000F3"},
                      ComposeCase{"12304AA", ":04012300AA2E"}, ComposeCase{"12302", ":02012300DA"},
                      ComposeCase{"1e0011", ":0101e00011D"},
                      // A length field that is no number gives no data part.
                      ComposeCase{"123zz11", ":zz012300DC"},
                      // Text beyond the data part is not sent.
                      ComposeCase{"1230111AAEXTRA", ":0101230011CA"}));

// FF is 255, so 510 of the 600 digits are taken. The instantiated cases above run as
// Frames/ComposeTest, so a filter of ComposeTest.* selects only the plain tests.
TEST(ComposeTest, LongLengthFieldTakesAtMostTwiceItsValue) {
    const std::string data(600, 'A');
    const std::string line = Compose("123FF" + data);
    EXPECT_EQ(line.size(), 1 + 2 + 4 + 2 + 510 + 2u);
}

TEST(ComposeTest, RefusesWhatCouldEndOrStartALineAndLeavesTheBufferAlone) {
    // The explicit size 9 keeps the NUL inside the string, and the split literal stops "\0" from
    // taking the following 1 into its octal escape.
    for (const std::string& text : std::initializer_list<std::string>{"", "1230", ":230211AA", "12302\r1AA", "1230\n11AA", std::string("12302\0" "1AA", 9),
                                   "123021\x7f", "123FF:0201230011AA1F"}) {
        std::string line = "last line";
        EXPECT_FALSE(ComposeRecordLine(text, line)) << text;
        EXPECT_EQ(line, "last line");
    }
    std::string line;
    EXPECT_TRUE(ComposeRecordLine("1230111:\r", line));  // after the data part: not sent
    EXPECT_EQ(line, ":0101230011");
}

TEST(ChecksumTest, TwosComplementOfTheByteSum) {
    struct Case {
        const char* line;
        std::uint8_t value;
        const char* appended;
    };
    // The colon is not summed, so a bare one gives 00. The sum wraps at a byte: FF+FF is 1FE, its
    // low byte FE, and the checksum 02.
    for (const Case& c : {Case{":0201230011AA", 0x1F, ":0201230011AA1F"}, Case{":", 0x00, ":00"},
                          Case{":01", 0xFF, ":01FF"},
                          // a lone last digit counts as its value
                          Case{":0101e0001", 0x1D, ":0101e00011D"}, Case{":FFFF", 0x02, ":FFFF02"},
                          Case{":0F", 0xF1, ":0FF1"}}) {
        EXPECT_EQ(ChecksumValue(c.line), c.value) << c.line;
        std::string line = c.line;
        AppendChecksum(line);
        EXPECT_EQ(line, c.appended);
    }
}

// HexField must agree with strtoul on the field alone, for every short text
// over the characters that matter to it.
TEST(HexFieldTest, AgreesWithStrtoulOnEveryShortField) {
    const std::string alphabet = std::string(" \t+-0xX9aFg\r") + '\0' + "\x80";
    for (size_t len = 0; len <= 3; ++len) {
        size_t combos = 1;
        for (size_t i = 0; i < len; ++i) combos *= alphabet.size();
        for (size_t n = 0; n < combos; ++n) {
            std::string field;
            // Reads n as a number in base 14, the alphabet's size, lowest digit first: with len 2,
            // n = 101 is 3 + 7*14, the field "-9".
            for (size_t i = 0, k = n; i < len; ++i, k /= alphabet.size()) field += alphabet[k % alphabet.size()];
            // strtoul stops at an embedded NUL, so HexField must do so too although it is given
            // the full size. The cast keeps the low 32 bits: "-9" becomes FFFFFFF7.
            const auto expected = static_cast<uint32_t>(std::strtoul(field.c_str(), nullptr, 16));
            ASSERT_EQ(HexField(field.data(), field.size()), expected) << '"' << field << '"';
        }
    }
}

TEST(ParseTest, FillsIdentifierLengthAndData) {
    ZarazozMessage m;
    std::memset(&m, 0xEE, sizeof m);
    ASSERT_TRUE(ParseRecordLine(":0201230011AA1F", &m));
    EXPECT_EQ(m.identifier, 0x123u);
    // The fill must survive in the reserved byte and in the data beyond the length, since the
    // parser writes neither.
    EXPECT_EQ(m.reserved, 0xEE);
    EXPECT_EQ(m.length, 2);
    EXPECT_EQ(m.data[0], 0x11);
    EXPECT_EQ(m.data[1], 0xAA);
    EXPECT_EQ(m.data[2], 0xEE);
}

TEST(ParseTest, WritesTheIdentifierLittleEndianAtAnyAlignment) {
    unsigned char bytes[1 + sizeof(ZarazozMessage)] = {};
    ASSERT_TRUE(ParseRecordLine(":00-12300", bytes + 1));  // the leading address digit is skipped
    EXPECT_EQ(bytes[1], 0x23);
    EXPECT_EQ(bytes[2], 0x01);
    ASSERT_TRUE(ParseRecordLine(":000-1200", bytes + 1));
    // The address field is "0-12"; past its first digit, "-12" is read with its sign and wraps to
    // FFFFFFEE, stored lowest byte first.
    const unsigned char minus_0x12[4] = {0xEE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(bytes + 1, minus_0x12, 4), 0);
}

struct RefusedLine {
    const char* line;
};

void PrintTo(const RefusedLine& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class ParseRefusedTest : public ::testing::TestWithParam<RefusedLine> {};

// A refusal must come before the first write, or part of a bad line would end up in the caller's
// record.
TEST_P(ParseRefusedTest, LeavesTheRecordUntouched) {
    unsigned char record[sizeof(ZarazozMessage)];
    std::memset(record, 0x5A, sizeof record);
    EXPECT_FALSE(ParseRecordLine(GetParam().line, record));
    for (unsigned char b : record) EXPECT_EQ(b, 0x5A);
}

INSTANTIATE_TEST_SUITE_P(Lines, ParseRefusedTest,
                         ::testing::Values(RefusedLine{""}, RefusedLine{":"}, RefusedLine{":00012"},
                                           RefusedLine{":01012300"}, RefusedLine{":010123001"},
                                           RefusedLine{":0901230000000000000000000000"},
                                           RefusedLine{":FF012300"}));

// The short lines, which no seed of the fuzz target reaches: from 0 to 10
// characters, each taken or refused as the description's parse (the fuzz
// targets' model) takes it. A length of 0 needs only the identifier's
// positions, 7 characters.
TEST(ParseTest, ShortLinesAreTakenAsTheDescriptionsParseTakesThem) {
    struct Case {
        const char* line;
        bool taken;
    };
    // ":0x0123" is taken because its length field "0x" reads as 0, as strtoul would have it.
    // ":0101230011" is taken although no checksum follows its one data byte.
    for (const Case& c : {Case{"", false}, Case{":", false}, Case{":00", false}, Case{":00012", false},
                          Case{":000123", true}, Case{":0001230", true}, Case{":00012300", true},
                          Case{":010123", false}, Case{":0101230", false}, Case{":01012300", false},
                          Case{":010123001", false}, Case{":0101230011", true}, Case{":080123", false},
                          Case{":090123", false}, Case{":0x0123", true}}) {
        unsigned char record[sizeof(ZarazozMessage)], expected[sizeof(ZarazozMessage)];
        std::memset(record, 0xA5, sizeof record);
        std::memset(expected, 0xA5, sizeof expected);
        EXPECT_EQ(ParseRecordLine(c.line, record), c.taken) << '"' << c.line << '"';
        EXPECT_EQ(model::Parse(c.line, expected), c.taken) << '"' << c.line << '"';
        // Both records start from the same fill, so this compares the bytes left alone as well as
        // those written.
        EXPECT_EQ(std::memcmp(record, expected, sizeof record), 0) << '"' << c.line << '"';
    }
    ZarazozMessage m{};
    ASSERT_TRUE(ParseRecordLine(":000123", &m));
    EXPECT_EQ(m.identifier, 0x123u);
    EXPECT_EQ(m.length, 0);
}

// What a checking Read takes: only a whole data record whose checksum holds.
TEST(RecordLineHoldsTest, TakesOnlyAWholeDataRecordWhoseChecksumHolds) {
    struct Case {
        const char* line;
        bool holds;
    };
    // The type 01 and short-data cases carry correct checksums, so only the type or the length can
    // refuse them. ":04012300AA2E" is also what composing "12304AA" yields: a composed line need
    // not hold. The space in " 1" would pass a strtoul-like reading, so the digits need a stricter
    // check here.
    for (const Case& c : {Case{":0201230011AA1F", true}, Case{":00012300DC", true},
                          Case{":0807df0002011c0000000000F3", true},      // lower case is hex too
                          Case{":0201230011AB1F", false},                  // a data digit changed
                          Case{":0201230011AA1E", false},                  // the checksum changed
                          Case{":0201230111AA1E", false},                  // type 01, its checksum right
                          Case{":0201230011AA", false}, Case{":0201230011AA1F0", false},  // short, long
                          Case{":02012300 1AA1F", false}, Case{"0201230011AA1F", false},  // not hex, no mark
                          Case{":04012300AA2E", false},                    // shorter than its length field
                          Case{"", false}, Case{":", false}}) {
        EXPECT_EQ(RecordLineHolds(c.line), c.holds) << c.line;
    }
}

}  // namespace
}  // namespace zarazoz::record
