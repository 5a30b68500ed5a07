// Reading the text object of every host generation, over a memory of the
// test's own, so that every case runs on any machine.
#include "text_layouts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "host_strings.h"

namespace zarazoz::textlayout {
namespace {

using testsupport::MakeHostString;

// A few readable blocks at 32-bit addresses; everything else faults.
class FakeMemory final : public Memory {
public:
    // Returns the address so that a caller can place a block and use the result as the pointer of
    // a host string. Blocks must not overlap, as the lookups consider only the nearest one.
    std::uint32_t Place(std::uint32_t address, const std::string& bytes) {
        blocks_[address] = bytes;
        return address;
    }
    // upper_bound finds the first block beyond the address, so the one before it is the only
    // candidate. The whole range must fit: in a block of 22 bytes at 0x10000, 22 bytes from its
    // start are readable and 23 are not.
    bool Readable(std::uint32_t address, std::size_t size) const override {
        auto it = blocks_.upper_bound(address);
        if (it == blocks_.begin()) return false;
        --it;
        return address - it->first + size <= it->second.size();
    }
    // Needs an address that Readable accepts: below the first block there is no entry to step back
    // to. The pointer holds until the block is replaced or the memory goes.
    const char* At(std::uint32_t address) const override {
        auto it = --blocks_.upper_bound(address);
        return it->second.data() + (address - it->first);
    }

private:
    std::map<std::uint32_t, std::string> blocks_;
};

// Nine characters and their NUL fit the 16-byte union; the 21 of kLong do not and need the
// pointer.
const std::string kShort = "1230211AA";
const std::string kLong = "7DF0802010C0000000000";

struct Read {
    int layout;
    std::string text;
};

// shown goes in as the layout the host has shown so far and may come back changed. A negative
// layout means that none was chosen, so Characters is not called.
Read ReadWith(const testsupport::HostString& h, const FakeMemory& memory, int forced, int& shown) {
    const int layout = Choose(SoundLayouts(h.bytes, memory), forced, shown);
    return {layout, layout < 0 ? "" : std::string(Characters(h.bytes, layout, memory))};
}

TEST(TextLayoutsTest, EachGenerationsShortAndLongTextIsReadInItsOwnLayoutAlone) {
    for (int row = 0; row < kLayoutCount; ++row) {
        const unsigned offset = kLayouts[row].union_offset;
        FakeMemory memory;
        const std::uint32_t chars = memory.Place(0x10000, kLong + std::string(1, '\0'));
        for (const auto& h : {MakeHostString(offset, kShort), MakeHostString(offset, kLong, chars, 31)}) {
            // Equality, not a bit test: the object must be sound in its own layout and in no
            // other.
            EXPECT_EQ(SoundLayouts(h.bytes, memory), 1u << row) << "offset " << offset;
            int shown = kAuto;
            const Read r = ReadWith(h, memory, kAuto, shown);
            EXPECT_EQ(r.layout, row);
            EXPECT_EQ(shown, row);
        }
        int shown = kAuto;
        EXPECT_EQ(ReadWith(MakeHostString(offset, kShort), memory, kAuto, shown).text, kShort);
        EXPECT_EQ(ReadWith(MakeHostString(offset, kLong, chars, 31), memory, kAuto, shown).text, kLong);
    }
}

// A debug build's proxy pointer before the union reads, as the modern
// layout, as a sound empty long string: only what the host showed settles it.
TEST(TextLayoutsTest, AnAmbiguousLongStringTakesTheLayoutTheHostShowedOrTheSetting) {
    FakeMemory memory;
    const std::uint32_t proxy = memory.Place(0x20000, std::string(8, '\0'));
    const std::uint32_t chars = memory.Place(0x30000, kLong + std::string(1, '\0'));
    auto ambiguous = MakeHostString(4, kLong, chars, 31, proxy);
    // In the older layout the union is at 4, the size 21 at 20 and the capacity 31 at 24. The
    // modern one takes the proxy at 0 as its pointer, this 0 at 16 as size and the 21 at 20 as
    // capacity, so both bits are set.
    testsupport::PutWord(ambiguous.bytes + 16, 0);  // the union's unused tail
    ASSERT_EQ(SoundLayouts(ambiguous.bytes, memory), 0b11u);

    int fresh = kAuto;
    EXPECT_EQ(ReadWith(ambiguous, memory, kAuto, fresh).layout, 0) << "the modern layout first";
    EXPECT_EQ(fresh, kAuto) << "an ambiguous object shows nothing";

    int shown = kAuto;
    // A short text that settles on the older layout sets shown to 1, and that decides the
    // ambiguous object next.
    ReadWith(MakeHostString(4, kShort, 0, 0, proxy), memory, kAuto, shown);
    ASSERT_EQ(shown, 1);
    EXPECT_EQ(ReadWith(ambiguous, memory, kAuto, shown).text, kLong);

    int forced_first = kAuto;
    EXPECT_EQ(ReadWith(ambiguous, memory, 1, forced_first).text, kLong);
}

TEST(TextLayoutsTest, WhatNoGenerationReadsWithCertaintyIsRefused) {
    FakeMemory memory;
    const std::uint32_t chars = memory.Place(0x10000, kLong + "X");  // no NUL at [size]
    struct Case {
        const char* label;
        testsupport::HostString object;
        int forced;
    };
    testsupport::HostString garbage;
    std::memset(garbage.bytes, testsupport::kGarbage, sizeof garbage.bytes);
    auto no_nul_inline = MakeHostString(0, kShort);
    no_nul_inline.bytes[kShort.size()] = 'X';
    // The long text has 21 characters, so a capacity of 20 contradicts its size. The last case
    // shows that a forced layout is not given up for another that would fit.
    for (const Case& c : {Case{"garbage", garbage, kAuto},
                          Case{"a pointer to memory that faults", MakeHostString(0, kLong, 0x7FFF0000, 31), kAuto},
                          Case{"no NUL behind the pointer", MakeHostString(0, kLong, chars, 31), kAuto},
                          Case{"no NUL inline", no_nul_inline, kAuto},
                          Case{"size above capacity", MakeHostString(0, kLong, chars, 20), kAuto},
                          Case{"a short text in another layout than forced", MakeHostString(4, kShort), 0}}) {
        int shown = kAuto;
        EXPECT_EQ(ReadWith(c.object, memory, c.forced, shown).layout, -1) << c.label;
    }
}

TEST(TextLayoutsTest, TheSettingNamesALayoutByItsOffsetOrGeneration) {
    struct Case {
        const char* value;
        int layout;
        bool known;
    };
    // Values are matched as text, so 04 is not 4. An unknown value gives kAuto too, and only known
    // tells it from auto.
    for (const Case& c : {Case{nullptr, kAuto, true}, Case{"", kAuto, true}, Case{"auto", kAuto, true},
                          Case{"0", 0, true}, Case{"msvc2010", 0, true}, Case{"4", 1, true},
                          Case{"msvc2008", 1, true}, Case{"8", 2, true}, Case{"12", 3, true},
                          Case{"16", kAuto, false}, Case{"04", kAuto, false}, Case{"vs2008", kAuto, false}}) {
        bool known = false;
        EXPECT_EQ(ParseSetting(c.value, known), c.layout) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(known, c.known) << (c.value ? c.value : "(unset)");
    }
}

// The text object's table, which the python interface's tests read too:
// the C helper (and so C++'s MakeText) lays each text out so.
TEST(TextObjectTest, TheHelpersLayTextOutAsTheSharedTableSays) {
    std::ifstream table(ZARAZOZ_TEST_DATA "/text_objects.tsv");
#if defined(_WIN32)
    // Under Wine the source tree's path may not be one a Windows program opens.
    if (!table) GTEST_SKIP() << "the table is not reachable from here";
#endif
    ASSERT_TRUE(table);
    int cases = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string text, size, capacity, form;
        std::getline(fields, text, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, capacity, '\t');
        std::getline(fields, form, '\t');
        const ZarazozText t = zarazoz_text_from(text.c_str(), text.size());
        EXPECT_EQ(t.size, std::stoul(size)) << text;
        EXPECT_EQ(t.capacity, std::stoul(capacity)) << text;
        EXPECT_EQ(form == "inline", t.capacity < ZARAZOZ_TEXT_INLINE) << text;
        EXPECT_EQ(zarazoz::TextView(t), text);
        ++cases;
    }
    EXPECT_GE(cases, 5);
}

TEST(TextLayoutsTest, ComposedObjectsReadBackInTheirLayout) {
    for (int row = 0; row < kLayoutCount; ++row) {
        for (const std::string& text : {std::string("U"), kShort, kLong}) {
            FakeMemory memory;
            const std::uint32_t at = memory.Place(0x40000, text + std::string(1, '\0'));
            unsigned char object[kLargestObject];
            std::memset(object, testsupport::kGarbage, sizeof object);
            // The 16-byte union, the size and the capacity make 24 bytes, to which the offset of
            // the union is added.
            EXPECT_EQ(Compose(text, 0, row, object, at), 24 + kLayouts[row].union_offset);
            ASSERT_TRUE(SoundLayouts(object, memory) & (1u << row)) << row << " " << text;
            EXPECT_EQ(Characters(object, row, memory), text);
        }
    }
}

}  // namespace
}  // namespace zarazoz::textlayout
