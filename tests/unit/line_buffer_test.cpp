#include "line_buffer.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace devo232 {
namespace {

// Delivers `chunks` one after the other and takes every complete line.
std::vector<std::string> Lines(LineBuffer& buffer, const std::vector<std::string>& chunks, char end = '\r') {
    std::vector<std::string> lines;
    for (const auto& chunk : chunks) {
        std::memcpy(buffer.Reserve(chunk.size()), chunk.data(), chunk.size());
        buffer.Commit(chunk.size());
        char area[LineBuffer::kAreaRoom + 16];
        std::memset(area, 0x7E, sizeof area);
        while (buffer.TakeLine(end, area)) {
            lines.emplace_back(area);
            // Never a byte past the area's room.
            for (size_t i = LineBuffer::kAreaRoom; i < sizeof area; ++i) EXPECT_EQ(area[i], 0x7E);
        }
    }
    return lines;
}

using V = std::vector<std::string>;

// What the heap has handed out and not had back (0 where it cannot tell,
// as under the sanitizers).
std::size_t HeapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;  // large blocks are mapped apart
#else
    return 0;
#endif
}

// NUL bytes on the line (noise, a break) are no part of it: the record
// after them arrives whole, however the bytes are cut.
TEST(LineBufferTest, NulBytesOnTheLineAreNoiseAndTheRecordAfterThemArrives) {
    static const char kBytes[] = "\0\0:0201230011AA1F\r:02\0" "01240011AA1E\r";
    const std::string with_nuls(kBytes, sizeof kBytes - 1);
    for (std::size_t cut = 1; cut < with_nuls.size(); ++cut) {
        LineBuffer buffer;
        EXPECT_EQ(Lines(buffer, {with_nuls.substr(0, cut), with_nuls.substr(cut)}),
                  (V{":0201230011AA1F\r", ":0201240011AA1E\r"}))
            << cut;
    }
}

TEST(LineBufferTest, SeveralLinesInOneChunk) {
    LineBuffer b;
    EXPECT_EQ(Lines(b, {":A\r:B\r:C\r"}), (V{":A\r", ":B\r", ":C\r"}));
    EXPECT_EQ(Lines(b, {":D\r"}), (V{":D\r"}));  // nothing left behind
}

TEST(LineBufferTest, ALineInPieces) {
    LineBuffer b;
    EXPECT_EQ(Lines(b, {":02", "0123", "", "0011AA1F", "\r:0"}), (V{":020123" "0011AA1F\r"}));
    // The next line's start stays for the next call.
    EXPECT_EQ(Lines(b, {"1\r"}), (V{":01\r"}));
}

TEST(LineBufferTest, LongestLineThatFitsIsDeliveredOneMoreIsDropped) {
    const std::string fits(LineBuffer::kAreaRoom - 2, 'x');  // + end character + NUL
    const std::string too_long(LineBuffer::kAreaRoom - 1, 'y');
    LineBuffer b;
    EXPECT_EQ(Lines(b, {fits + "\r" + too_long + "\r:ok\r"}), (V{fits + "\r", ":ok\r"}));
}

TEST(LineBufferTest, OverlongGarbageIsDroppedUpToItsEndWithoutGrowing) {
    LineBuffer b;
    Lines(b, {std::string(1000, 'G')});  // the buffer's own room, once
    const std::vector<std::string> chunks(1000, std::string(1000, 'G'));
    const std::size_t before = HeapInUse();
    EXPECT_EQ(Lines(b, chunks), V{});
    // A megabyte of it: had it been kept, the heap would show it.
    EXPECT_LT(HeapInUse(), before + 64 * 1024);
    // The garbage's end may come with short tail bytes; the next line is normal.
    EXPECT_EQ(Lines(b, {"GG\r:next\r"}), (V{":next\r"}));
}

TEST(LineBufferTest, EndCharacterMayChangeBetweenCalls) {
    LineBuffer b;
    EXPECT_EQ(Lines(b, {"U:0"}, 'U'), (V{"U"}));
    EXPECT_EQ(Lines(b, {"1\r"}, '\r'), (V{":01\r"}));
}

// A busy bus before the handshake's U: only the lines that fit go with it.
TEST(LineBufferTest, AnEndBehindMoreLinesThanFitKeepsTheWholeLinesBeforeIt) {
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += ":0812300011223344556677881F\r";  // 28 bytes each
    const V expected{":0812300011223344556677881F\r:0812300011223344556677881F\rU"};
    LineBuffer whole;
    EXPECT_EQ(Lines(whole, {lines + "U:08"}, 'U'), expected);
    V bytes;
    for (char c : lines + "U") bytes.emplace_back(1, c);
    LineBuffer byte_by_byte;
    EXPECT_EQ(Lines(byte_by_byte, bytes, 'U'), expected);
    // What followed the end stays for the next read.
    EXPECT_EQ(Lines(whole, {"1\r"}), (V{":081\r"}));
}

TEST(LineBufferTest, AnOverlongLineWithoutALineEndIsDroppedWhateverTheEnd) {
    struct Case {
        const char* label;
        std::string stream;
        char end;
        V expected;
    };
    const std::string junk(100, 'G');
    for (const Case& c : {Case{"junk then U", junk + "U:1\rU", 'U', V{":1\rU"}},
                          Case{"junk then a line end", junk + "\r:1\r", '\r', V{":1\r"}},
                          Case{"lines then a long tail", ":1\r" + junk + "U", 'U', V{}},
                          Case{"no line end inside", ":1" + junk + "\r", '\r', V{}}}) {
        LineBuffer b;
        EXPECT_EQ(Lines(b, {c.stream}, c.end), c.expected) << c.label;
        V bytes;
        for (char ch : c.stream) bytes.emplace_back(1, ch);
        LineBuffer slow;
        EXPECT_EQ(Lines(slow, bytes, c.end), c.expected) << c.label << ", byte by byte";
    }
}

TEST(LineBufferTest, ClearForgetsEverythingIncludingADiscard) {
    LineBuffer b;
    Lines(b, {std::string(500, 'G')});
    b.Clear();
    EXPECT_EQ(Lines(b, {":a\r"}), (V{":a\r"}));
    Lines(b, {":partial"});
    b.Clear();
    EXPECT_EQ(Lines(b, {":b\r"}), (V{":b\r"}));
}

TEST(LineBufferTest, ManyLinesThroughASmallWindowKeepTheirOrder) {
    LineBuffer b;
    std::string stream;
    V expected;
    for (int i = 0; i < 5000; ++i) {
        expected.push_back(":" + std::to_string(i) + "\r");
        stream += expected.back();
    }
    V chunks;
    for (size_t i = 0; i < stream.size(); i += 7) chunks.push_back(stream.substr(i, 7));
    EXPECT_EQ(Lines(b, chunks), expected);
}

}  // namespace
}  // namespace devo232
