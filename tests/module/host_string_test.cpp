// A 32-bit Windows host of each MSVC generation passing its std::string by
// value, built by hand with the garbage a real host leaves, through the real
// loader. Only 32-bit Windows hosts come in more than one layout.
#if defined(_WIN32) && !defined(_WIN64)
#include <windows.h>

#include <cstring>
#include <string>

#include "host_strings.h"
#include "module_fixture.h"

namespace testsupport {
namespace {

const std::string kShort = "1230211AA";
const std::string kLong = "7DF0802010C0000000000";

// The record lines the adapter must get for them, worked out by hand.
std::string LineOf(const std::string& frame_text) {
    if (frame_text == kShort) return ":0201230011AA1F";
    if (frame_text == kLong) return ":0807DF0002010C000000000003";
    ADD_FAILURE() << "no line for " << frame_text;
    return {};
}

template <std::size_t Size>
struct Passed {
    unsigned char bytes[Size];
};

// As the host passes it: exactly its generation's size on the stack.
template <std::size_t Size>
int WriteAs(const Module& m, const HostString& h) {
    Passed<Size> p;
    std::memcpy(p.bytes, h.bytes, Size);
    return m.Raw("Write")(0, p);
}

int WriteHostString(const Module& m, unsigned offset, const HostString& h) {
    switch (offset) {
        case 0: return WriteAs<24>(m, h);
        case 4: return WriteAs<28>(m, h);
        case 8: return WriteAs<32>(m, h);
        default: return WriteAs<36>(m, h);
    }
}

class HostStringTest : public ModuleTest {
protected:
    void TearDown() override {
        SetEnvironmentVariableA("ZARAZOZ232_STRING_LAYOUT", nullptr);
        ModuleTest::TearDown();
    }
    // The text the serial library was handed last, or "" for none.
    std::string Sent() const {
        const auto calls = serial->Calls();
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->kind == kDoubleWrite) return std::string(it->text, it->text_size);
        }
        return "";
    }
    std::string long_chars_ = kLong;  // a host's heap block, NUL-terminated
    std::uint32_t LongAddress() const { return reinterpret_cast<std::uint32_t>(long_chars_.c_str()); }
};

TEST_F(HostStringTest, EveryGenerationsShortAndLongTextGoesOutUnchanged) {
    OpenConnected();
    for (unsigned offset : {0u, 4u, 8u, 12u}) {
        // Fresh for each generation: a host is of one.
        TearDown();
        SetUp();
        OpenConnected();
        for (const auto& [text, object] :
             {std::pair{kShort, MakeHostString(offset, kShort)},
              std::pair{kLong, MakeHostString(offset, kLong, LongAddress(), 31)}}) {
            serial->reset();
            EXPECT_EQ(WriteHostString(*module, offset, object), 0) << "offset " << offset << ": " << text;
            EXPECT_EQ(Sent(), LineOf(text)) << "offset " << offset;
        }
    }
}

TEST_F(HostStringTest, ADebugBuildsProxyPointerBeforeTheUnion) {
    OpenConnected();
    const std::uint32_t proxy[2] = {0, 0};
    const auto first = reinterpret_cast<std::uint32_t>(&proxy);
    EXPECT_EQ(WriteHostString(*module, 4, MakeHostString(4, kShort, 0, 0, first)), 0);
    EXPECT_EQ(Sent(), LineOf(kShort));
    EXPECT_EQ(WriteHostString(*module, 4, MakeHostString(4, kLong, LongAddress(), 40, first)), 0);
    EXPECT_EQ(Sent(), LineOf(kLong));
}

// A long string of a debug host, whose proxy pointer and unused union tail
// also read as a sound empty string of the modern layout.
HostString Ambiguous(std::uint32_t proxy, std::uint32_t chars) {
    HostString h = MakeHostString(4, kLong, chars, 31, proxy);
    PutWord(h.bytes + 16, 0);
    return h;
}

TEST_F(HostStringTest, AnAmbiguousLongStringIsReadAsTheHostShowedOrTheSettingSays) {
    const std::uint32_t proxy[2] = {0, 0};
    const auto first = reinterpret_cast<std::uint32_t>(&proxy);
    OpenConnected();
    // Not yet shown: taken as the modern layout's empty text, refused, nothing sent.
    EXPECT_EQ(WriteHostString(*module, 4, Ambiguous(first, LongAddress())), 1);
    EXPECT_EQ(serial->Kinds(), "");
    // One short text shows the generation.
    EXPECT_EQ(WriteHostString(*module, 4, MakeHostString(4, kShort, 0, 0, first)), 0);
    EXPECT_EQ(WriteHostString(*module, 4, Ambiguous(first, LongAddress())), 0);
    EXPECT_EQ(Sent(), LineOf(kLong));

    // The setting settles the first one too; the serial library then gets
    // the same generation's layout.
    TearDown();
    Load("offset4");
    SetEnvironmentVariableA("ZARAZOZ232_STRING_LAYOUT", "msvc2008");
    OpenConnected();
    EXPECT_EQ(WriteHostString(*module, 4, Ambiguous(first, LongAddress())), 0);
    EXPECT_EQ(Sent(), LineOf(kLong));
}

TEST_F(HostStringTest, AnObjectOfNoGenerationIsRefusedAndNothingSent) {
    OpenConnected();
    HostString garbage;
    std::memset(garbage.bytes, kGarbage, sizeof garbage.bytes);
    EXPECT_EQ(WriteHostString(*module, 12, garbage), 1);
    HostString wild = MakeHostString(0, kLong, 0x00001000, 31);  // a pointer into unmapped memory
    EXPECT_EQ(WriteHostString(*module, 0, wild), 1);
    EXPECT_EQ(serial->Kinds(), "");
}

// A host and a serial library of the same older generation.
TEST_F(HostStringTest, TheSettingGivesAnOlderSerialLibraryItsOwnLayout) {
    TearDown();
    Load("offset4");
    SetEnvironmentVariableA("ZARAZOZ232_STRING_LAYOUT", "4");
    serial->PushReply(0, "U");
    ASSERT_EQ(module->Open(5, 115200), 0);
    EXPECT_EQ(Sent(), "U");
    EXPECT_EQ(WriteHostString(*module, 4, MakeHostString(4, kShort)), 0);
    EXPECT_EQ(Sent(), LineOf(kShort));
    EXPECT_EQ(WriteHostString(*module, 4, MakeHostString(4, kLong, LongAddress(), 31)), 0);
    EXPECT_EQ(Sent(), LineOf(kLong));
    // Fixed: a modern object is no longer taken.
    EXPECT_EQ(module->Write(kShort), 1);
}

}  // namespace
}  // namespace testsupport
#endif
