// DBC databases: a small one of our own with what the field's files carry,
// read and decoded; what is not DBC refused at its line.
#include "dbc/dbc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zarazoz::dbc {
namespace {

// Reads the test database from disk anew on each call. A read error is recorded with EXPECT and an
// empty Database returned, because gtest's ASSERT macros can only stand in a function that returns
// void. Callers keep the result in a local of their own, since what Find gives them is a pointer
// to a message.
Database Body() {
    const Read r = ReadFile(ZARAZOZ_TEST_DATA "/dbc/body.dbc");
    EXPECT_EQ(r.error, "");
    return r.database ? *r.database : Database{};
}

TEST(DbcReadTest, MessagesSignalsAndWhatIsSaidOfThem) {
    const Database db = Body();
    EXPECT_EQ(db.version, "1.0");
    EXPECT_EQ(db.nodes, (std::vector<std::string>{"Engine", "Gearbox", "Dash"}));
    ASSERT_EQ(db.messages.size(), 5u);
    const Message* engine = db.Find(0x100);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->name, "EngineData");
    EXPECT_EQ(engine->length, 8u);
    EXPECT_EQ(engine->sender, "Engine");
    EXPECT_EQ(engine->senders, (std::vector<std::string>{"Engine", "Gearbox"}));
    EXPECT_EQ(engine->comment, "The engine's state, every 10 ms.");
    EXPECT_EQ(engine->cycle_time_ms, 10.0);
    // ASSERT rather than EXPECT: the lines below index signals 0 and 1, so the test must end here
    // if the list is short.
    ASSERT_EQ(engine->signals.size(), 4u);
    const Signal& speed = engine->signals[0];
    EXPECT_EQ(speed.name, "EngineSpeed");
    // The comment in the file holds a semicolon and a line break, so this also checks that neither
    // ends a quoted string or its statement early.
    EXPECT_EQ(speed.comment, "Crankshaft speed;\nover two lines.");
    EXPECT_EQ(speed.receivers, (std::vector<std::string>{"Dash", "Gearbox"}));
    EXPECT_EQ(speed.unit, "rpm");
    EXPECT_DOUBLE_EQ(speed.factor, 0.25);
    // The top of an unsigned 16-bit raw value at this factor: 65535 * 0.25 = 16383.75.
    EXPECT_DOUBLE_EQ(speed.maximum, 16383.75);
    const Signal& coolant = engine->signals[1];
    EXPECT_TRUE(coolant.is_signed);
    // The literal is split before C because C is a hex digit: written in one piece, the compiler
    // would take it into the \xB0 escape.
    EXPECT_EQ(coolant.unit, "\xC2\xB0" "C");  // the file's UTF-8 as it stands
    EXPECT_EQ(coolant.start_value, 40.0);
    EXPECT_EQ(speed.start_value, 0.0) << "the default";
    // The default cycle time for a message without its own.
    EXPECT_EQ(db.Find(0x200)->cycle_time_ms, 100.0);
    EXPECT_EQ(db.Find(0x200)->signals[0].value_names.at(3), "Drive");
    EXPECT_EQ(db.Find(0x400)->signals[0].kind, Signal::Kind::kFloat);
    // 29 bits, listed with the flag taken off.
    const Message* extended = db.Find(0x18FF0AFE, true);
    ASSERT_NE(extended, nullptr);
    EXPECT_EQ(extended->name, "ExtendedOne");
    // The same number without the flag finds nothing: an 11-bit and a 29-bit identifier are looked
    // up apart, even when their digits agree.
    EXPECT_EQ(db.Find(0x18FF0AFE), nullptr);
    EXPECT_EQ(db.FindByName("Diagnostics")->identifier, 0x300u);
}

TEST(DbcReadTest, Windows1252AndLatin1FilesAreReadAsTheirCharacters) {
    // "°C" and "€" as Windows-1252 writes them.
    const std::string text = "BO_ 1 M: 1 N\n SG_ T : 0|8@1+ (1,0) [0|0] \"\xB0" "C \x80\" N\n";
    // B0 alone is not valid UTF-8, so the text can't be taken as it stands. The byte 80 tells the
    // two code pages apart: it is the euro sign in Windows-1252 and a control character in
    // Latin-1. The unit must come out as UTF-8, the euro as three bytes.
    const Read r = Parse(text, "cp1252.dbc");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.database->messages.at(0).signals.at(0).unit, "\xC2\xB0" "C \xE2\x82\xAC");
}

// Flattens what Decode returns into "Name=value" strings in Decode's own order, so one comparison
// checks which signals are present, their order and their values. A signal that is left out shows
// as a missing entry, not as a zero.
std::vector<std::string> Decoded(const Message& m, std::vector<std::uint8_t> data) {
    std::vector<std::string> out;
    for (const auto& d : Decode(m, data.data(), data.size())) {
        // Quotes mark a value the database names, so 'Drive' can't be confused with a plain
        // number. Other values go through ShortestNumber, which makes a rounding error visible in
        // the text.
        out.push_back(d.signal->name + "=" + (d.value_name ? "'" + *d.value_name + "'" : ShortestNumber(d.value)));
    }
    return out;
}

TEST(DbcDecodeTest, LittleAndBigEndianSignedScaledAndNamed) {
    const Database db = Body();
    // Little-endian: 10 27 is 0x2710 = 10000, times 0.25 gives 2500. D8 read as signed is -40,
    // scaled to -80; E8 03 is 1000, scaled to 100. Counter is the high nibble of the last byte, A
    // = 10.
    EXPECT_EQ(Decoded(*db.Find(0x100), {0x10, 0x27, 0xD8, 0xE8, 0x03, 0, 0, 0xA0}),
              (std::vector<std::string>{"EngineSpeed=2500", "CoolantTemp=-80", "ThrottlePos=100", "Counter=10"}));
    // Motorola: Gear the top nibble of byte 0, OilPressure byte 1's low
    // nibble and byte 2, Torque bytes 3 and 4 (signed).
    EXPECT_EQ(Decoded(*db.Find(0x200), {0x30, 0x01, 0x90, 0xFF, 0x9C, 0, 0, 0}),
              (std::vector<std::string>{"Gear='Drive'", "OilPressure=200", "Torque=-10"}));
    // A float signal's bits are its value.
    float f = 1.5f;
    std::uint8_t bits[8] = {};
    // Copies the float in the host's own byte order, so the expected value holds where that order
    // is also the signal's. The other four bytes stay zero.
    std::memcpy(bits, &f, 4);
    EXPECT_EQ(Decoded(*db.Find(0x400), std::vector<std::uint8_t>(bits, bits + 8)),
              (std::vector<std::string>{"Ratio=1.5"}));
    // A frame shorter than a signal leaves that signal out.
    EXPECT_EQ(Decoded(*db.Find(0x100), {0x10, 0x27}), (std::vector<std::string>{"EngineSpeed=2500"}));
}

TEST(DbcDecodeTest, AMultiplexedMessageShowsTheSignalsItsMultiplexorSelects) {
    const Database db = Body();
    const Message& m = *db.Find(0x300);
    // Mode 1 selects Voltage: E8 03 is 1000, scaled to 1. Ambient has no selector and shows in
    // every mode; its raw 60 less an offset of 40 gives 20.
    EXPECT_EQ(Decoded(m, {1, 0xE8, 0x03, 0, 0, 0, 0, 60}),
              (std::vector<std::string>{"Mode='Voltage'", "Voltage=1", "Ambient=20"}));
    // Mode 2 reads the same two bytes as Current, now signed: 18 FC is 0xFC18 = -1000, scaled to
    // -10.
    EXPECT_EQ(Decoded(m, {2, 0x18, 0xFC, 0, 0, 0, 0, 60}),
              (std::vector<std::string>{"Mode='Current'", "Current=-10", "Ambient=20"}));
    // Mode 9 has no name and selects nothing, so it prints as a bare number and only the
    // unselected Ambient remains.
    EXPECT_EQ(Decoded(m, {9, 0, 0, 0, 0, 0, 0, 40}), (std::vector<std::string>{"Mode=9", "Ambient=0"}));
}

// Extended multiplexing (SG_MUL_VAL_): a signal selected by ranges of a
// multiplexor that is itself multiplexed.
TEST(DbcDecodeTest, ExtendedMultiplexingSelectsByRangesThroughMultiplexedMultiplexors) {
    // S0 selects S1, and S1 (m0M) is itself a multiplexor that selects S2. S2 and S3 lie on the
    // same bits, 16 to 23, so a wrong selection would show one byte under the wrong name. The
    // ranges count over the plain marks: S3 is written m2 but belongs to S0 values 1 to 255.
    const Read r = Parse(
        "BO_ 100 Ext: 8 N\n"
        " SG_ S0 M : 0|8@1+ (1,0) [0|0] \"\" N\n"
        " SG_ S1 m0M : 8|8@1+ (1,0) [0|0] \"\" N\n"
        " SG_ S2 m1 : 16|8@1+ (1,0) [0|0] \"\" N\n"
        " SG_ S3 m2 : 16|8@1+ (1,0) [0|0] \"\" N\n"
        "SG_MUL_VAL_ 100 S1 S0 0-0;\n"
        "SG_MUL_VAL_ 100 S2 S1 1-3, 7-7;\n"
        "SG_MUL_VAL_ 100 S3 S0 1-255;\n",
        "ext.dbc");
    ASSERT_EQ(r.error, "");
    const Message& m = r.database->messages.at(0);
    // A single value such as 7-7 is kept as a range whose ends are equal; both ends are inclusive.
    EXPECT_EQ(m.signals[2].selected_ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {7, 7}}));
    EXPECT_EQ(Decoded(m, {0, 2, 9, 0, 0, 0, 0, 0}), (std::vector<std::string>{"S0=0", "S1=2", "S2=9"}));
    EXPECT_EQ(Decoded(m, {0, 7, 9, 0, 0, 0, 0, 0}), (std::vector<std::string>{"S0=0", "S1=7", "S2=9"}));
    // S1 = 5 falls in the gap between 1-3 and 7-7, so S2 is left out although its byte holds 9.
    EXPECT_EQ(Decoded(m, {0, 5, 9, 0, 0, 0, 0, 0}), (std::vector<std::string>{"S0=0", "S1=5"}));
    // S1's byte still holds 2, which would select S2, but with S0 = 4 S1 itself is absent and so
    // is what hangs on it. S3 takes the byte instead, as 4 lies in 1-255.
    EXPECT_EQ(Decoded(m, {4, 2, 9, 0, 0, 0, 0, 0}), (std::vector<std::string>{"S0=4", "S3=9"})) << "S1 not selected";
    const Encoded e = Encode(m, {{"S0", "0"}, {"S1", "3"}, {"S2", "5"}});
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(Decoded(m, e.data), (std::vector<std::string>{"S0=0", "S1=3", "S2=5"}));
    // Encode refuses a value for a signal its multiplexor does not select: 4 is outside 1-3 and
    // 7-7, and the error names the multiplexor at fault.
    EXPECT_EQ(Encode(m, {{"S0", "0"}, {"S1", "4"}, {"S2", "5"}}).error, "S2 is not in Ext with its multiplexor S1 as it is");
}

TEST(DbcReadTest, WhatIsNotDbcIsRefusedAtItsLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    for (const Case& c : {
             Case{"BO_ 1 M: 8 N\n SG_ S : 0|8@2+ (1,0) [0|0] \"\" N\n",
                  "x.dbc:2: the byte order, @0 (big-endian) or @1 (little-endian), expected, found 2"},
             Case{"BO_ 2048 M: 8 N\n", "x.dbc:1: an 11-bit identifier is at most 7FF (2047); a 29-bit one has bit 31 set: 2048"},
             Case{"BO_ 1 M 8 N\n", "x.dbc:1: ':' expected after the message's name, found 8"},
             Case{"BO_ 1 M: 8 N\n SG_ S : 0|0@1+ (1,0) [0|0] \"\" N\n", "x.dbc:2: a signal is at least 1 bit long: S"},
             Case{"CM_ \"open", "x.dbc:1: a string without its closing quote"},
             Case{"SG_ S : 0|8@1+ (1,0) [0|0] \"\" N\n", "x.dbc:1: SG_ before any BO_: a signal belongs to the message above it"},
             Case{"BO_ 1 M: 8 N\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" N\nCM_ BO_ 1 \"c\"\n",
                  "x.dbc:4: ';' expected to end CM_, found the end of the file"},
             Case{"BO_ 1 M: 8 N\n SG_ S : 0|16@1+ (1,0) [0|0] \"\" N\nSIG_VALTYPE_ 1 S : 1;\n",
                  "x.dbc:3: a float signal is 32 bits: S"},
         }) {
        const Read r = Parse(c.text, "x.dbc");
        // An error comes without a database, so a caller can't go on with a half-read one.
        EXPECT_FALSE(r.database) << c.text;
        EXPECT_EQ(r.error, c.error) << c.text;
    }
}

TEST(DbcReadTest, SeveralFilesMergeAndATwiceNamedIdentifierIsRefused) {
    const Read a = Parse("BO_ 1 A: 8 N\n", "a.dbc"), b = Parse("BO_ 2 B: 8 N\n", "b.dbc");
    const Read both = Merge({*a.database, *b.database}, "a.dbc, b.dbc");
    ASSERT_TRUE(both.database) << both.error;
    EXPECT_EQ(both.database->messages.size(), 2u);
    // Merging a database with itself is the simplest clash. The error opens with the name passed
    // to Merge, as no single line is to blame.
    const Read twice = Merge({*a.database, *a.database}, "a.dbc, a.dbc");
    EXPECT_EQ(twice.error, "a.dbc, a.dbc: message A (1) is in two of the databases");
}

// What Encode makes of signals' values, Decode gives back, in each byte
// order and sign, a value name and a multiplexed message's selection.
TEST(DbcEncodeTest, EncodedFramesDecodeToTheValuesGiven) {
    const Database db = Body();
    struct Case {
        const char* message;
        std::vector<std::pair<std::string, std::string>> values;
        std::vector<std::string> decoded;
    };
    // Signals left out of the values still decode: ThrottlePos as 0, and Ambient as -40, which is
    // raw 0 with its offset. A named value may be given by name (Reverse) or by number (Mode 2).
    // Torque -3276.8 is raw -32768, the lowest a signed 16-bit signal holds.
    for (const Case& c : std::vector<Case>{
             {"EngineData", {{"EngineSpeed", "1234.5"}, {"CoolantTemp", "-40"}, {"Counter", "9"}},
              {"EngineSpeed=1234.5", "CoolantTemp=-40", "ThrottlePos=0", "Counter=9"}},
             {"GearboxInfo", {{"Gear", "Reverse"}, {"OilPressure", "1999.5"}, {"Torque", "-3276.8"}},
              {"Gear='Reverse'", "OilPressure=1999.5", "Torque=-3276.8"}},
             {"Diagnostics", {{"Mode", "2"}, {"Current", "-0.01"}}, {"Mode='Current'", "Current=-0.01", "Ambient=-40"}},
             {"Physics", {{"Ratio", "0.125"}}, {"Ratio=0.125"}},
         }) {
        const Message& m = *db.FindByName(c.message);
        const Encoded e = Encode(m, c.values);
        ASSERT_EQ(e.error, "") << c.message;
        EXPECT_EQ(Decoded(m, e.data), c.decoded) << c.message;
    }
    // Beyond its bits, where the database gives no range to say it first.
    const Read r = Parse("BO_ 1 M: 1 N\n SG_ S : 0|4@1- (1,0) [0|0] \"\" N\n", "x.dbc");
    // A range of [0|0] counts as none given, so the bit width is the check that refuses: four
    // signed bits hold -8 to 7. 8 is the first value beyond, and -8 below is the last one
    // accepted.
    EXPECT_EQ(Encode(r.database->messages[0], {{"S", "8"}}).error,
              "S: 8 does not fit its 4 bits (signed, raw -8 to 7)");
    EXPECT_EQ(Encode(r.database->messages[0], {{"S", "-8"}}).error, "");
}

TEST(DbcDecodeTest, NumbersInTheirShortestExactForm) {
    EXPECT_EQ(ShortestNumber(0), "0");
    EXPECT_EQ(ShortestNumber(2500), "2500");
    // The product is not the double nearest 0.3, and it takes 17 digits to tell them apart; a
    // shorter text would read back as another number.
    EXPECT_EQ(ShortestNumber(0.1 * 3), "0.30000000000000004");
    EXPECT_EQ(ShortestNumber(-12.5), "-12.5");
    EXPECT_EQ(ShortestNumber(1e20), "1e+20");
}

}  // namespace
}  // namespace zarazoz::dbc
