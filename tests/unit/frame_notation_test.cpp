/*
 * Checks the text forms of a CAN frame in both directions: parsing what a user or a log file
 * writes, and printing a frame again. ParseFrame is tested first, by a table of notations that
 * gives either the adapter's frame text or the reason for refusal. The feed line and frame file
 * tests build on that, adding time stamps, interface names and comments, and then the offsets at
 * which frames are due. The last tests compare the printers with fixed lines and with snprintf.
 * Two tests read tables from the test data folder, so a change of format there changes what is
 * expected here.
 */
#include "common/frame_file.h"
#include "common/frame_notation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zarazoz::tools {
namespace {

// One row of the table: what is written and what must come of it. Rows that expect a refusal leave
// frame_text empty, as the test compares it only after an accepted parse.
struct NotationCase {
    const char* written;
    Refusal refusal;
    const char* frame_text;  // when accepted
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of NotationCase.
// Without it a failing case would be shown as the raw bytes of the struct, which are mostly
// pointers.
void PrintTo(const NotationCase& c, std::ostream* os) { *os << '"' << c.written << '"'; }

class FrameNotationTest : public ::testing::TestWithParam<NotationCase> {};

TEST_P(FrameNotationTest, AcceptsWhatTheAdapterCarriesAndSaysWhyNot) {
    const auto parsed = ParseFrame(GetParam().written);
    EXPECT_EQ(parsed.refusal, GetParam().refusal) << parsed.Reason();
    // A frame accepted by mistake has already failed on the refusal above; the text is compared
    // only where there is one.
    if (parsed.ok()) {
        EXPECT_EQ(parsed.frame_text, GetParam().frame_text);
    }
}

// Frame text is three identifier digits, two length digits and the data: 1230211AA is 123, 02, 11
// AA. It keeps its case, while the compact form comes out padded and in capitals: 1#0102 becomes
// 001 02 0102. In the compact form the count of digits decides: up to three is an 11-bit
// identifier, eight a 29-bit one even when its value is small (00000123), and four is neither.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameNotationTest,
    ::testing::Values(
        // The module's frame text passes unchanged, identifiers up to 7FF
        // (above, the tools would take the echo for noise).
        NotationCase{"1230211AA", Refusal::kNone, "1230211AA"}, NotationCase{"7ff00", Refusal::kNone, "7ff00"},
        NotationCase{"fff00", Refusal::kIdentifierAbove7FF, ""},
        NotationCase{" 12300 ", Refusal::kNone, "12300"},
        NotationCase{"1230211A", Refusal::kNotAFrame, ""}, NotationCase{"1230", Refusal::kNotAFrame, ""},
        NotationCase{"12309112233445566778899", Refusal::kTooLong, ""},
        NotationCase{"12302xxAA", Refusal::kNotAFrame, ""}, NotationCase{"7FF00", Refusal::kNone, "7FF00"},
        NotationCase{"80000", Refusal::kIdentifierAbove7FF, ""}, NotationCase{"FFF0111", Refusal::kIdentifierAbove7FF, ""},
        // can-utils' compact form.
        NotationCase{"123#11AA", Refusal::kNone, "1230211AA"}, NotationCase{"123#11.aa", Refusal::kNone, "1230211AA"},
        NotationCase{"7FF#", Refusal::kNone, "7FF00"}, NotationCase{"1#0102", Refusal::kNone, "00102" "0102"},
        NotationCase{"123#1122334455667788", Refusal::kNone, "123081122334455667788"},
        NotationCase{"123#112233445566778899", Refusal::kTooLong, ""},
        NotationCase{"800#11", Refusal::kIdentifierAbove7FF, ""},
        NotationCase{"12345678#11", Refusal::kExtended, ""}, NotationCase{"00000123#", Refusal::kExtended, ""},
        NotationCase{"20000004#0004", Refusal::kError, ""}, NotationCase{"123#R", Refusal::kRemote, ""},
        NotationCase{"123#R4", Refusal::kRemote, ""}, NotationCase{"123##1AA", Refusal::kFd, ""},
        NotationCase{"123#1", Refusal::kNotAFrame, ""}, NotationCase{"1234#11", Refusal::kNotAFrame, ""},
        NotationCase{"#11", Refusal::kNotAFrame, ""}, NotationCase{"12G#11", Refusal::kNotAFrame, ""},
        NotationCase{"", Refusal::kNotAFrame, ""}, NotationCase{"can0", Refusal::kNotAFrame, ""}));

// The 7FF rule's table, which the python interface's tests read too: both
// notations carry an identifier or refuse it alike.
TEST(FrameNotationTest, TheIdentifiersCarriedAreThePythonInterfaces) {
    std::ifstream table(ZARAZOZ_TEST_DATA "/identifier_cases.tsv");
    ASSERT_TRUE(table);
    int cases = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::string id = line.substr(0, line.find('\t'));
        const bool carried = line.substr(line.find('\t') + 1) == "1";
        // Pads to the three digits frame text needs, so 5 becomes 005. An identifier in the table
        // must have at most three digits: with more, the unsigned subtraction would wrap and the
        // string constructor would throw.
        const std::string padded = std::string(3 - id.size(), '0') + id;
        // The same frame twice, one data byte of 01: for 5 these are 5#01 and 0050101, the latter
        // with 01 as its length and 01 as its data.
        for (const std::string& written : {id + "#01", padded + "0101"}) {
            const ParsedFrame parsed = ParseFrame(written);
            EXPECT_EQ(parsed.refusal, carried ? Refusal::kNone : Refusal::kIdentifierAbove7FF) << written;
        }
        ++cases;
    }
    // Keeps the test from passing on a table that is empty or holds nothing but comments.
    EXPECT_GE(cases, 6);
}

// The candump log line's table, which the bus monitor's page (writing it)
// and python-can's reader are held to as well: each line read back is the
// frame, its time and its interface, and the frame written again is the line.
TEST(FeedLineTest, ReadsTheSharedTableOfCandumpLines) {
    std::ifstream table(ZARAZOZ_TEST_DATA "/candump_lines.tsv");
    ASSERT_TRUE(table);
    int cases = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        // Splits at each tab and keeps empty fields, so a frame without data still gives its
        // column. At the last field tab is npos, and substr cuts the oversized count at the end of
        // the line.
        for (std::size_t at = 0;;) {
            const auto tab = line.find('\t', at);
            f.push_back(line.substr(at, tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        // The columns are the time in microseconds, the interface, the identifier in hex, the
        // data, and the whole log line. The indexing below relies on all five.
        ASSERT_EQ(f.size(), 5u) << line;
        const FeedLine read = ParseFeedLine(f[4]);
        ASSERT_TRUE(read.frame.ok()) << f[4];
        EXPECT_EQ(read.time_us, std::stoll(f[0])) << f[4];
        EXPECT_EQ(read.interface_name, f[1]) << f[4];
        // Goes on from the parsed frame text to the binary record, so the comparison below covers
        // the full way from line to record and back.
        const ZarazozMessage m = RecordOfFrameText(read.frame.frame_text);
        EXPECT_EQ(m.identifier, std::stoul(f[2], nullptr, 16)) << f[4];
        std::string compact;
        AppendCompactNotation(compact, m);
        // Compared as text, so the table must hold identifier and data just as the printer writes
        // them: at least three digits, in capitals.
        EXPECT_EQ(compact, f[2] + "#" + f[3]) << f[4];
        ++cases;
    }
    EXPECT_GE(cases, 4);
}

TEST(FeedLineTest, ReadsLogLinesWithTheirTimeAndDirection) {
    struct Case {
        const char* line;
        bool blank;
        Refusal refusal;
        const char* frame_text;
        long long time_us;  // -1: none
    };
    // Stamps become whole microseconds whatever their decimals: 1.5 gives 1500000, and nanoseconds
    // are cut, not rounded (.123456789 gives 123456). Ten decimals, or a point with none after it,
    // is no stamp at all. A valid stamp is kept even when the frame after it is refused, which is
    // why some refused rows still expect a time.
    for (const Case& c : {
             Case{"", true, Refusal::kNotAFrame, "", -1},
             Case{"  # a comment", true, Refusal::kNotAFrame, "", -1},
             Case{"1230211AA", false, Refusal::kNone, "1230211AA", -1},
             Case{"(1700000000.123456) can0 123#11AA", false, Refusal::kNone, "1230211AA", 1700000000123456},
             Case{"(1700000000.123456) can0 123#11AA R", false, Refusal::kNone, "1230211AA", 1700000000123456},
             Case{"(1700000000.000001) vcan1 7DF#02 T", false, Refusal::kNone, "7DF0102", 1700000000000001},
             Case{"(1700000000.000000) can0 123#11AA X", false, Refusal::kNotAFrame, "", 1700000000000000},
             // What dump --dbc -L adds, passed over.
             Case{"(1700000000.000002) COM1 100#1027 :: EngineData: 2 bytes, the database says 8", false,
                  Refusal::kNone, "1000210" "27", 1700000000000002},
             Case{"(1700000000.000000) can0 1230211AA", false, Refusal::kNotAFrame, "", 1700000000000000},
             Case{"(1700000000.000000) can0 12345678#11 R", false, Refusal::kExtended, "", 1700000000000000},
             // Other tools' stamps: fewer decimals, or nanoseconds.
             Case{"(17000.0) can0 123#11", false, Refusal::kNone, "1230111", 17000000000},
             Case{"(1.5) can0 123#11", false, Refusal::kNone, "1230111", 1500000},
             Case{"(1700000000.123) can0 123#11", false, Refusal::kNone, "1230111", 1700000000123000},
             Case{"(1700000000.123456789) can0 123#11", false, Refusal::kNone, "1230111", 1700000000123456},
             Case{"(1700000000.1234567890) can0 123#11", false, Refusal::kNotAFrame, "", -1},
             Case{"(1700000000.) can0 123#11", false, Refusal::kNotAFrame, "", -1},
             Case{"(1700000000.000000) can0", false, Refusal::kNotAFrame, "", 1700000000000000},
         }) {
        const FeedLine f = ParseFeedLine(c.line);
        EXPECT_EQ(f.blank, c.blank) << c.line;
        // For a blank or comment line no other field is checked; the refusal and time in those
        // rows are only fillers.
        if (c.blank) continue;
        EXPECT_EQ(f.frame.refusal, c.refusal) << c.line;
        if (f.frame.ok()) {
            EXPECT_EQ(f.frame.frame_text, c.frame_text) << c.line;
        }
        // The time is optional; -1 stands for none, which no row uses as a real time.
        EXPECT_EQ(f.time_us.value_or(-1), c.time_us) << c.line;
    }
}

TEST(FrameFileTest, FramesAreDueAtTheLogsOwnGapsAndRefusalsNameTheirLine) {
    const std::string path = ::testing::TempDir() + "zarazoz_frame_file.log";
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // out and closed before it is read below.
    std::ofstream(path) << "1230211AA\n"                                // before any time stamp: at once
                           "(1700000000.500000) can0 100#01\n"
                           "# a comment\n"
                           "200#02\n"                                   // goes with the line before
                           "(1700000000.600000) can0 103#03\n"
                           "(1700000000.900000) can0 12345678#03 R\n"   // skipped, its time too
                           "(1700000000.550000) can0 101#04\n"          // never earlier than before
                           "(1700000000.800000) can0 102#05 T\n";
    // With true, refused lines are counted in skipped and reading goes on; with false, as below,
    // the first one ends it with an error.
    FrameFile f = ReadFrameFile(path, true);
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.skipped, 1u);
    std::string got;
    for (const TimedFrame& t : f.frames) got += t.frame_text + "@" + std::to_string(t.offset_us) + " ";
    // Offsets count from the first stamp, .500000. The .600000 line is due at 100000; .550000
    // would go back in time and is held at 100000; .800000 gives 300000. Had the skipped line's
    // .900000 counted, the last frame would be held at 400000 instead.
    EXPECT_EQ(got, "1230211AA@0 1000101@0 2000102@0 1030103@100000 1010104@100000 1020105@300000 ");

    f = ReadFrameFile(path, false);
    EXPECT_EQ(f.error, path + ":6: 29-bit identifier: the adapter carries 11-bit identifiers");
    std::remove(path.c_str());
    // The file was removed just above, so this read must fail with ENOENT, and the error carries
    // the system's own text for it.
    EXPECT_EQ(ReadFrameFile(path, false).error, "cannot read " + path + ": " + std::strerror(ENOENT));
}

TEST(PrintedFrameTest, CandumpAndCompactForms) {
    ZarazozMessage m{};
    m.identifier = 0x7DF;
    m.length = 2;
    m.data[0] = 0x11;
    m.data[1] = 0xAA;
    EXPECT_EQ(CompactNotation(m), "7DF#11AA");
    EXPECT_EQ(CandumpLine("COM1", m), "  COM1  7DF   [2]  11 AA");
    m.length = 0;
    EXPECT_EQ(CompactNotation(m), "7DF#");
    // With no data the line still ends in the space after the length, as each byte would be
    // written after it.
    EXPECT_EQ(CandumpLine("COM1", m), "  COM1  7DF   [0] ");
    // A name of any length is safe: this once overflowed a stack buffer.
    const std::string long_name(300, 'x');
    m.length = ZARAZOZ_MAX_DATA;
    // Bytes 2 to 7 were never set and print as 00, since the record was zeroed when it was made.
    EXPECT_EQ(CandumpLine(long_name, m), "  " + long_name + "  7DF   [8]  11 AA 00 00 00 00 00 00");
}

// The identifier and length as printf's %03X and %u would give them, for
// every width: the line is made by hand, for speed.
TEST(PrintedFrameTest, IdentifiersAndLengthsOfEveryWidth) {
    struct Case {
        std::uint32_t identifier;
        std::uint8_t length;
    };
    // The identifiers run from one hex digit to eight, around the point where padding to three
    // stops (7FF, 800, FFF, 1000). The lengths cover one, two and three decimal digits, and
    // several exceed the eight bytes a record holds.
    for (const Case& c : {Case{0x0, 0}, Case{0x5, 1}, Case{0x7F, 9}, Case{0x7FF, 10}, Case{0x800, 99},
                          Case{0xFFF, 100}, Case{0x1000, 255}, Case{0x1FFFFFFF, 8}, Case{0xFFFFFFFF, 8}}) {
        ZarazozMessage m{};
        m.identifier = c.identifier;
        m.length = c.length;
        // Gives 00, 0F, 1E up to 69, so bytes with a leading zero are among those printed.
        for (int i = 0; i < ZARAZOZ_MAX_DATA; ++i) m.data[i] = static_cast<std::uint8_t>(0x0F * i);
        char head[64];
        std::snprintf(head, sizeof head, "  can0  %03X   [%u] ", static_cast<unsigned>(c.identifier), c.length);
        // Two spaces, can0 and two spaces make 8 characters, so head + 8 is where the identifier
        // starts; it is copied up to the next space. A change to the interface name above must
        // change this offset too.
        std::string data, compact = std::string(head + 8, std::strchr(head + 8, ' ')) + "#";
        // The length is printed as it stands, but no more than ZARAZOZ_MAX_DATA bytes follow: a
        // record of length 255 shows [255] and eight bytes. Both printers must stop there, as the
        // array ends.
        for (int i = 0; i < std::min<int>(c.length, ZARAZOZ_MAX_DATA); ++i) {
            char byte[4];
            std::snprintf(byte, sizeof byte, "%02X", m.data[i]);
            data += std::string(" ") + byte;
            compact += byte;
        }
        EXPECT_EQ(CandumpLine("can0", m), head + data) << c.identifier;
        EXPECT_EQ(CompactNotation(m), compact) << c.identifier;
        std::string appended = "kept ";
        AppendCandumpLine(appended, "can0", m);
        // The appending form must add to the string and keep what it already held, so that a
        // caller can gather several lines in one buffer.
        EXPECT_EQ(appended, "kept " + std::string(head) + data);
    }
}

}  // namespace
}  // namespace zarazoz::tools
