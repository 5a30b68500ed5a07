#include "line_buffer.h"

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

TEST(LineBufferTest, SeveralLinesInOneChunk) {
    LineBuffer b;
    EXPECT_EQ(Lines(b, {":A\r:B\r:C\r"}), (V{":A\r", ":B\r", ":C\r"}));
    EXPECT_EQ(b.buffered(), 0u);
}

TEST(LineBufferTest, ALineInPieces) {
    LineBuffer b;
    EXPECT_EQ(Lines(b, {":02", "0123", "", "0011AA1F", "\r:0"}), (V{":020123" "0011AA1F\r"}));
    EXPECT_EQ(b.buffered(), 2u);  // the next line's start stays for the next call
}

TEST(LineBufferTest, LongestLineThatFitsIsDeliveredOneMoreIsDropped) {
    const std::string fits(LineBuffer::kAreaRoom - 2, 'x');  // + end character + NUL
    const std::string too_long(LineBuffer::kAreaRoom - 1, 'y');
    LineBuffer b;
    EXPECT_EQ(Lines(b, {fits + "\r" + too_long + "\r:ok\r"}), (V{fits + "\r", ":ok\r"}));
}

TEST(LineBufferTest, OverlongGarbageIsDroppedUpToItsEndWithoutGrowing) {
    LineBuffer b;
    std::vector<std::string> chunks(100, std::string(1000, 'G'));
    EXPECT_EQ(Lines(b, chunks), V{});
    EXPECT_LT(b.buffered(), LineBuffer::kAreaRoom);
    // The garbage's end may come with short tail bytes; the next line is normal.
    EXPECT_EQ(Lines(b, {"GG\r:next\r"}), (V{":next\r"}));
}

TEST(LineBufferTest, EndCharacterMayChangeBetweenCalls) {
    LineBuffer b;
    EXPECT_EQ(Lines(b, {"U:0"}, 'U'), (V{"U"}));
    EXPECT_EQ(Lines(b, {"1\r"}, '\r'), (V{":01\r"}));
}

TEST(LineBufferTest, ClearForgetsEverythingIncludingADiscard) {
    LineBuffer b;
    Lines(b, {std::string(500, 'G')});
    b.Clear();
    EXPECT_EQ(b.buffered(), 0u);
    EXPECT_EQ(Lines(b, {":a\r"}), (V{":a\r"}));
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
