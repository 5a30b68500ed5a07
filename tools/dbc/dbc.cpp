/*
 * Reads DBC text into a Database and uses it to turn CAN frames into named values and back. Parse
 * brings the bytes to UTF-8, then a Parser draws tokens one at a time from a Lexer and fills in
 * messages; a Failure thrown by either becomes the error text of the result. Long names and
 * attribute defaults are applied last, because the statements refer to signals by their short
 * names. Decode and Describe both rest on RawValue, Physical and Selected, while Encode goes the
 * other way through RawOf and SetRaw.
 */
#include "dbc.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <unordered_map>

namespace zarazoz::dbc {

namespace {

// The flag a 29-bit identifier carries in BO_.
constexpr std::uint64_t kExtendedFlag = 0x80000000u;

// Judges by form: the lead byte gives the length of the sequence, and the bytes after it must look
// like 10xxxxxx. Parse takes a false here as the sign of Windows-1252 text, where a lone 0xE9
// before an ASCII letter fails at the second byte.
bool ValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits choose the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
        // 0xE, so three. A continuation byte in the lead's place, such as 0x80, matches none and
        // gives 0.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // Must come before the loop below, which reads up to s[i + n - 1].
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

// Writes one to three bytes, enough for codes up to 0xFFFF; the highest that FromWindows1252
// passes is 0x2122. Example: 0x20AC gives E2 82 AC.
void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | code >> 6));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | code >> 12));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Windows-1252, which the field's tools write and which holds Latin-1's
// printable characters: its 0x80-0x9F as Unicode (0: unassigned, kept as
// the Latin-1 control it would be).
std::string FromWindows1252(std::string_view s) {
    static const unsigned kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    // Characters from 0x80 up grow to two or three bytes; the extra eighth leaves room for some of
    // them without a new allocation.
    out.reserve(s.size() + s.size() / 8);
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // From 0xA0 up a byte equals its Unicode code, so just the 32 values in between go through
        // the table. Example: 0x80 becomes 0x20AC, 0xB0 stays 0xB0 and is then written as C2 B0.
        const unsigned code = c >= 0x80 && c < 0xA0 && kHigh[c - 0x80] ? kHigh[c - 0x80] : c;
        AppendUtf8(out, code);
    }
    return out;
}

// For a string, `text` is the content without its quotes and with its escapes undone; for the
// other kinds it is as written. The kind tells a quoted ";" from the punctuation.
struct Token {
    enum Kind { kWord, kNumber, kString, kPunct, kEnd } kind = kEnd;
    std::string text;
    // Where the token starts: lines count from 1, columns from 0, and a tab counts as one column.
    // Column 0 is the margin that the skipping rules look for.
    unsigned line = 0, column = 0;
    bool first = false;  // the first on its line
};

bool WordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool WordPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool Digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Thrown by the lexer and the parser, and caught in Parse, which puts the file's name and the line
// before `what`.
struct Failure {
    unsigned line;
    std::string what;
};

// The file's tokens one at a time, as the parser takes them: a database of
// megabytes is never held as tokens all at once.
class Lexer {
public:
    // Keeps a view, not a copy: the text must outlive the lexer.
    explicit Lexer(std::string_view s) : s_(s) {}

    // The next token; kEnd at the end, for ever.
    Token Next() {
        Token t;
        for (;;) {
            if (i_ >= s_.size()) {
                // The kind is still kEnd from the initializer. i_ does not move, so a further call
                // comes back here.
                t.line = line_;
                t.first = true;
                return t;
            }
            const char c = s_[i_];
            if (c == '\n') {
                // Set here and cleared by the next token, so blank lines and indentation leave the
                // token after them the first on its line.
                ++line_, ++i_, column_ = 0, first_ = true;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++i_, ++column_;
                continue;
            }
            break;
        }
        // Taken before the token is read, since a string may run over several lines and is
        // reported where it begins.
        t.line = line_;
        t.column = column_;
        t.first = first_;
        first_ = false;
        const std::size_t start = i_;
        const char c = s_[i_];
        if (c == '"') {
            t.kind = Token::kString;
            ++i_;
            // A string may hold line breaks, which are counted but do not set first_. What follows
            // the closing quote, such as the ';' of a long comment, is thus never taken for the
            // first token of a line.
            for (;; ++i_) {
                if (i_ >= s_.size()) throw Failure{t.line, "a string without its closing quote"};
                if (s_[i_] == '\\' && i_ + 1 < s_.size() && (s_[i_ + 1] == '"' || s_[i_ + 1] == '\\')) {
                    t.text.push_back(s_[++i_]);
                    continue;
                }
                if (s_[i_] == '"') break;
                if (s_[i_] == '\n') ++line_;
                t.text.push_back(s_[i_]);
            }
            ++i_;
        } else if (WordStart(c)) {
            t.kind = Token::kWord;
            while (i_ < s_.size() && WordPart(s_[i_])) ++i_;
            t.text = std::string(s_.substr(start, i_ - start));
        } else if (Digit(c) || ((c == '-' || c == '+' || c == '.') && i_ + 1 < s_.size() &&
                                (Digit(s_[i_ + 1]) || (s_[i_ + 1] == '.' && i_ + 2 < s_.size() && Digit(s_[i_ + 2]))))) {
            // A sign or a point begins a number when a digit follows it, directly or after one
            // more point. So the '+' in "@1+ (" becomes punctuation, while "-5" is one token.
            t.kind = Token::kNumber;
            ++i_;
            // A sign continues a number just after 'e' or 'E': "1e-3" is one token, but "3-5" ends
            // at 3 and leaves "-5". The form is checked later, by Number or Whole.
            while (i_ < s_.size() && (Digit(s_[i_]) || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E' ||
                                      ((s_[i_] == '-' || s_[i_] == '+') && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E')))) {
                ++i_;
            }
            t.text = std::string(s_.substr(start, i_ - start));
        } else {
            t.kind = Token::kPunct;
            t.text = std::string(1, c);
            ++i_;
        }
        // Counts bytes from the token's start, so a later token on the same line has a column
        // above 0.
        column_ += static_cast<unsigned>(i_ - start);
        return t;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    unsigned line_ = 1, column_ = 0;
    bool first_ = true;
};

// The words that may begin a statement. They decide where a skipped statement ends and where a
// signal's list of receivers stops, so adding one changes more than the dispatch in Statement.
const std::set<std::string>& Keywords() {
    static const std::set<std::string> k{
        "VERSION", "NS_", "BS_", "BU_", "VAL_TABLE_", "BO_", "SG_", "BO_TX_BU_", "CM_", "BA_DEF_", "BA_DEF_DEF_",
        "BA_", "VAL_", "SIG_VALTYPE_", "SG_MUL_VAL_", "EV_", "ENVVAR_DATA_", "SGTYPE_", "SGTYPE_VAL_",
        "BA_DEF_SGTYPE_", "BA_SGTYPE_", "SIG_TYPE_REF_", "SIG_GROUP_", "SIGTYPE_VALTYPE_", "BA_DEF_REL_",
        "BA_REL_", "BA_DEF_DEF_REL_", "BU_SG_REL_", "BU_EV_REL_", "BU_BO_REL_", "CAT_DEF_", "CAT_", "FILTER",
        "NS_DESC_", "EV_DATA_"};
    return k;
}

// Recursive descent with one token of look-ahead, held in current_. The statement readers are
// entered with their keyword still in Peek and take it themselves.
class Parser {
public:
    // current_ is made by calling lexer_, so lexer_ must stay declared before it. This may throw
    // already, on an unclosed string at the very start.
    explicit Parser(std::string_view text) : lexer_(text), current_(lexer_.Next()) {}

    // Attributes wait until the last statement is read: a default holds for messages that had no
    // value of their own, and that is known only at the end.
    Database Run() {
        Database db;
        while (Peek().kind != Token::kEnd) Statement(db);
        ApplyAttributes(db);
        return db;
    }

private:
    const Token& Peek() const { return current_; }
    // Reading ahead overwrites current_, so a reference from Peek shows another token after this
    // call. Copy what is needed first.
    Token Next() {
        Token t = std::move(current_);
        current_ = lexer_.Next();
        return t;
    }
    // Reports the line of the token in Peek. Called after a token was taken, it therefore names
    // the line of the one that follows.
    [[noreturn]] void Fail(const std::string& what) const { throw Failure{Peek().line, what}; }
    bool AtPunct(char c) const { return Peek().kind == Token::kPunct && Peek().text[0] == c; }
    void Expect(char c, const char* what) {
        if (!AtPunct(c)) Fail(std::string("'") + c + "' expected " + what + Found());
        Next();
    }
    std::string Found() const {
        // Long texts are cut to 40 bytes, so that a comment of many lines does not fill the error
        // message.
        const Token& t = Peek();
        if (t.kind == Token::kEnd) return ", found the end of the file";
        return ", found " + (t.kind == Token::kString ? "\"" + t.text.substr(0, 40) + "\"" : t.text.substr(0, 40));
    }
    std::string Word(const char* what) {
        if (Peek().kind != Token::kWord) Fail(std::string(what) + " expected" + Found());
        return Next().text;
    }
    std::string Text(const char* what) {
        if (Peek().kind != Token::kString) Fail(std::string(what) + " (a quoted text) expected" + Found());
        return Next().text;
    }
    // The lexer collects digits, points and exponents loosely; here strtod must use up the whole
    // token, so "1.2.3" and "1e" are refused.
    double Number(const char* what) {
        if (Peek().kind != Token::kNumber) Fail(std::string(what) + " expected" + Found());
        const std::string& text = Peek().text;
        // Out of a double's range (the field's files have such maxima) it
        // is the infinity it rounds to.
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (*end != '\0') Fail(std::string(what) + " expected" + Found());
        Next();
        return v;
    }
    // Takes plain digits: a sign, a point or an exponent is refused, unlike in Number. Nineteen
    // digits stay below 2^64, and `highest` then sets the bound the caller needs.
    std::uint64_t Whole(const char* what, std::uint64_t highest) {
        if (Peek().kind != Token::kNumber || !std::all_of(Peek().text.begin(), Peek().text.end(), Digit) ||
            Peek().text.size() > 19) {
            Fail(std::string(what) + " (a whole number) expected" + Found());
        }
        // strtoull sets errno on overflow but never clears it, so an older ERANGE would otherwise
        // count against this number.
        errno = 0;
        const unsigned long long v = std::strtoull(Peek().text.c_str(), nullptr, 10);
        if (errno == ERANGE || v > highest) Fail(std::string(what) + " at most " + std::to_string(highest) + Found());
        Next();
        return v;
    }
    // Goes through a double, so "3.0" and "1e3" pass as whole numbers. The bound of 9.2e18 lies
    // just under 2^63, which keeps the cast within std::int64_t.
    std::int64_t Integer(const char* what) {
        const double v = Number(what);
        if (v != std::floor(v) || std::fabs(v) > 9.2e18) Fail(std::string(what) + " (a whole number) expected");
        return static_cast<std::int64_t>(v);
    }
    // Up to the next statement: a first token on its line at the margin, or
    // a keyword beginning a line.
    void SkipStatement() {
        // The first token goes unconditionally; it may itself stand at the margin and would
        // otherwise stop the skip at once, leaving Run in an endless loop.
        Next();
        while (Peek().kind != Token::kEnd && !(Peek().first && (Peek().column == 0 || IsKeyword(Peek())))) Next();
    }
    static bool IsKeyword(const Token& t) { return t.kind == Token::kWord && Keywords().count(t.text) > 0; }
    // Each caller has read its statement's parts by now, so a leftover token shows up here as an
    // error instead of being taken for a new statement.
    void EndStatement(const char* what) {
        if (!AtPunct(';')) Fail(std::string("';' expected to end ") + what + Found());
        Next();
    }

    // By the identifier as the file writes it (flag and all), through an
    // index: a database of thousands of messages names each many times.
    Message* ById(Database& db, std::uint64_t raw) {
        // Returns null for an identifier without a message, and callers then drop what the
        // statement says. The pointer is good until db.messages grows.
        const auto at = index_.find(raw);
        return at == index_.end() ? nullptr : &db.messages[at->second];
    }
    // Searches by the name the message's signals have at that moment, the first match winning.
    // Until ApplyAttributes runs this is the short name written in SG_.
    Signal* SignalOf(Database& db, std::uint64_t raw, const std::string& name) {
        Message* m = ById(db, raw);
        if (!m) return nullptr;
        for (Signal& s : m->signals) {
            if (s.name == name) return &s;
        }
        return nullptr;
    }

    // Reads one statement and files its content in `db` or in the parser's own tables. A statement
    // about an unknown message or signal is still read to its ';' and then has no effect, so its
    // syntax is checked all the same.
    void Statement(Database& db) {
        // A copy, because the branches move past this token while `head` is still in use.
        const Token head = Peek();
        if (head.kind != Token::kWord) Fail("a keyword (BO_, SG_, CM_, ...) expected" + Found());
        const std::string k = head.text;
        if (k == "VERSION") {
            Next();
            db.version = Text("the version");
        } else if (k == "NS_") {
            // Its list of names, indented under it, to the next statement.
            Next();
            while (Peek().kind != Token::kEnd && !(Peek().first && Peek().column == 0)) Next();
        } else if (k == "BS_" || !IsKeyword(head)) {
            // These have no dependable ';', so the end is found by layout: the next token at the
            // margin or the next keyword that begins a line.
            SkipStatement();
        } else if (k == "BU_") {
            Next();
            // BU_ has no closing ';' either; its names end with the line, which is why a word that
            // is first on its line stops the loop.
            Expect(':', "after BU_");
            while (Peek().kind == Token::kWord && !Peek().first) db.nodes.push_back(Next().text);
        } else if (k == "BO_") {
            ReadMessage();
            // The key is put together again with the flag, as later statements write the
            // identifier. The position is taken before the push, when size() is the new message's
            // index. emplace keeps an earlier entry, so for a repeated identifier later statements
            // reach the first message.
            index_.emplace(std::uint64_t{message_.identifier} | (message_.extended ? kExtendedFlag : 0),
                           db.messages.size());
            db.messages.push_back(std::move(message_));
        } else if (k == "SG_") {
            // ReadMessage takes the signals that directly follow their BO_. This branch gets those
            // separated from it by some other statement, and they go to the latest message.
            if (db.messages.empty()) Fail("SG_ before any BO_: a signal belongs to the message above it");
            db.messages.back().signals.push_back(Sig());
        } else if (k == "CM_") {
            Comment(db);
        } else if (k == "BA_DEF_DEF_") {
            Next();
            const std::string name = Text("the attribute's name");
            // Numeric defaults are kept under the attribute's name, and ApplyAttributes looks up
            // the two it knows. A text default is read over.
            if (Peek().kind == Token::kNumber) defaults_[name] = Number("the default");
            else if (Peek().kind == Token::kString) Next();
            EndStatement("BA_DEF_DEF_");
        } else if (k == "BA_") {
            Attribute(db);
        } else if (k == "VAL_TABLE_") {
            Next();
            const std::string name = Word("the value table's name");
            tables_[name] = ValueNames();
            EndStatement("VAL_TABLE_");
        } else if (k == "VAL_") {
            Next();
            // VAL_ either begins with a message's number or with a variable's name; the kind of
            // this token tells them apart.
            if (Peek().kind != Token::kNumber) {  // an environment variable's: not the bus's
                return SkipStatement();
            }
            const std::uint64_t id = Whole("the message's identifier", 0xFFFFFFFFu);
            const std::string name = Word("the signal's name");
            std::map<std::int64_t, std::string> names;
            // A word here names a VAL_TABLE_ read earlier, and its pairs are copied. A table not
            // seen so far gives no names. Otherwise the pairs stand in the statement itself.
            if (Peek().kind == Token::kWord) {
                const auto table = tables_.find(Next().text);
                if (table != tables_.end()) names = table->second;
            } else {
                names = ValueNames();
            }
            EndStatement("VAL_");
            // Replaces the signal's names rather than adding to them, so the last VAL_ for a
            // signal holds.
            if (Signal* s = SignalOf(db, id, name)) s->value_names = std::move(names);
        } else if (k == "SIG_VALTYPE_") {
            Next();
            const std::uint64_t id = Whole("the message's identifier", 0xFFFFFFFFu);
            const std::string name = Word("the signal's name");
            if (AtPunct(':')) Next();
            const std::uint64_t type = Whole("the value type (0, 1 float or 2 double)", 3);
            if (Signal* s = SignalOf(db, id, name)) {
                // Physical reinterprets the raw bits as a float or a double, so the length must be
                // exactly that of the type. The check needs the signal's SG_ line to have come
                // before.
                if (type == 1 && s->length != 32) Fail("a float signal is 32 bits: " + name);
                if (type == 2 && s->length != 64) Fail("a double signal is 64 bits: " + name);
                s->kind = type == 1 ? Signal::Kind::kFloat : type == 2 ? Signal::Kind::kDouble : Signal::Kind::kInteger;
            }
            EndStatement("SIG_VALTYPE_");
        } else if (k == "SG_MUL_VAL_") {
            Next();
            const std::uint64_t id = Whole("the message's identifier", 0xFFFFFFFFu);
            const std::string name = Word("the signal's name");
            const std::string by = Word("its multiplexor's name");
            std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
            while (Peek().kind == Token::kNumber) {
                // "3-5" reads as 3 and -5.
                const std::string low = Next().text;
                // A lone number is a range of one: "7" becomes 7 to 7.
                std::string high = low;
                // Example: "3-5, 7 - 9" arrives as 3, -5, a comma, 7, '-', 9. The first range
                // takes its end from "-5" without the sign, the second from the token after the
                // '-', giving 3 to 5 and 7 to 9.
                if (Peek().kind == Token::kNumber && Peek().text[0] == '-') {
                    high = Next().text.substr(1);
                } else if (AtPunct('-')) {
                    Next();
                    if (Peek().kind != Token::kNumber) Fail("a range a-b expected" + Found());
                    high = Next().text;
                }
                const auto whole = [&](const std::string& t) {
                    // Number tokens may carry a sign, a point or an exponent; none of these can be
                    // a multiplexor's raw value here.
                    if (t.empty() || !std::all_of(t.begin(), t.end(), Digit)) Fail("a range of whole numbers expected: " + t);
                    return static_cast<std::uint64_t>(std::strtoull(t.c_str(), nullptr, 10));
                };
                ranges.emplace_back(whole(low), whole(high));
                if (AtPunct(',')) Next();
            }
            EndStatement("SG_MUL_VAL_");
            if (Signal* s = SignalOf(db, id, name)) {
                // Ranges of several statements for one signal add up, while the multiplexor's name
                // is that of the last. Non-empty selected_ranges is what later marks a signal as
                // chosen this way, ahead of selected_by.
                s->selected_by_signal = by;
                s->selected_ranges.insert(s->selected_ranges.end(), ranges.begin(), ranges.end());
            }
        } else if (k == "BO_TX_BU_") {
            Next();
            const std::uint64_t id = Whole("the message's identifier", 0xFFFFFFFFu);
            Expect(':', "after BO_TX_BU_'s identifier");
            std::vector<std::string> senders;
            while (Peek().kind == Token::kWord) {
                // Commas are optional between the names. The list replaces `senders` and leaves
                // the single `sender` from BO_ alone.
                senders.push_back(Next().text);
                if (AtPunct(',')) Next();
            }
            EndStatement("BO_TX_BU_");
            if (Message* m = ById(db, id)) m->senders = std::move(senders);
        } else {
            SkipToSemicolon();
        }
    }

    // Statements of other kinds end at their ';' (a string may hold one).
    void SkipToSemicolon() {
        Next();
        // A ';' inside quotes belongs to a kString token and does not match AtPunct.
        while (Peek().kind != Token::kEnd && !AtPunct(';')) {
            // A keyword at the margin begins the next statement even when the ';' never came, so
            // one unfinished statement does not swallow those after it.
            if (Peek().first && Peek().column == 0 && IsKeyword(Peek())) return;
            Next();
        }
        if (AtPunct(';')) Next();
    }

    // Reads number and text pairs such as 0 "Off" 1 "On" and stops at the first token that is not
    // a number; the caller then expects ';'. A value given twice keeps the later name.
    std::map<std::int64_t, std::string> ValueNames() {
        std::map<std::int64_t, std::string> names;
        while (Peek().kind == Token::kNumber) {
            const std::int64_t v = Integer("a value");
            names[v] = Text("the value's name");
        }
        return names;
    }

    void ReadMessage() {
        Next();
        // Statement moves the message out after each call, and a moved-from object has no
        // dependable content, so it starts afresh.
        message_ = Message();
        const std::uint64_t raw = Whole("the message's identifier", 0xFFFFFFFFu);
        // Bit 31 marks the 29-bit kind and is not part of the identifier. Example: 2147484672 is
        // 0x80000400, so extended is true and identifier becomes 1024.
        message_.extended = (raw & kExtendedFlag) != 0;
        message_.identifier = static_cast<std::uint32_t>(raw & ~kExtendedFlag);
        if (!message_.extended && message_.identifier > 0x7FF) {
            Fail("an 11-bit identifier is at most 7FF (2047); a 29-bit one has bit 31 set: " + std::to_string(raw));
        }
        if (message_.extended && message_.identifier > 0x1FFFFFFF) Fail("a 29-bit identifier is at most 1FFFFFFF");
        message_.name = Word("the message's name");
        Expect(':', "after the message's name");
        // The length is in bytes, up to 64. Encode has its own, lower limit of 8.
        message_.length = static_cast<unsigned>(Whole("the message's length", 64));
        // The sender stands on the BO_ line. A word on the next line, usually SG_, is not a
        // sender.
        if (Peek().kind == Token::kWord && !Peek().first) message_.sender = Next().text;
        while (Peek().kind == Token::kWord && Peek().text == "SG_") message_.signals.push_back(Sig());
    }

    // Reads one line of the form SG_ NAME [M|mN|mNM] : START|LENGTH@ORDER SIGN (FACTOR,OFFSET)
    // [MIN|MAX] "UNIT" RECEIVERS. It has no ';', so the receivers are bounded by the line.
    Signal Sig() {
        const unsigned line = Peek().line;
        Next();
        Signal s;
        s.name = Word("the signal's name");
        // A word between the name and the ':' is the multiplexing mark; a plain signal has none.
        if (Peek().kind == Token::kWord) {
            const std::string mux = Next().text;
            std::size_t at = 0;
            if (mux == "M") {
                s.multiplexor = true;
            } else if (mux.size() > 1 && mux[0] == 'm' && Digit(mux[1])) {
                // Example: in "m12M" the digits end at position 3, so selected_by is 12; the "M"
                // left over makes the signal a multiplexor as well. Any other rest, as in "m12x",
                // leaves `at` short of the end and fails.
                at = 1;
                while (at < mux.size() && Digit(mux[at])) ++at;
                s.selected_by = std::strtoull(mux.substr(1, at - 1).c_str(), nullptr, 10);
                if (at < mux.size() && mux.substr(at) == "M") s.multiplexor = true, at = mux.size();
                if (at != mux.size()) Fail("a multiplexer is M, mN or mNM: " + mux);
            } else {
                Fail("a multiplexer (M, mN) or ':' expected, found " + mux);
            }
        }
        Expect(':', "after the signal's name");
        s.start = static_cast<unsigned>(Whole("the start bit", 65535));
        Expect('|', "between start bit and length");
        // Longer than 64 bits (some files have them) is read and listed; no
        // frame of 8 bytes carries it, so it decodes to nothing.
        s.length = static_cast<unsigned>(Whole("the length", 65535));
        if (s.length == 0) Fail("a signal is at least 1 bit long: " + s.name);
        Expect('@', "before the byte order");
        // Compared as text, so that "01" or "1.0" is refused. The sign after it is a token of its
        // own, because no digit follows it.
        if (Peek().kind != Token::kNumber || (Peek().text != "0" && Peek().text != "1")) {
            Fail("the byte order, @0 (big-endian) or @1 (little-endian), expected" + Found());
        }
        s.little_endian = Next().text == "1";
        // Checked before it is taken, so that the error still shows the token found.
        if (!AtPunct('+') && !AtPunct('-')) Fail("the sign, + or -, expected" + Found());
        s.is_signed = Next().text == "-";
        Expect('(', "before factor and offset");
        s.factor = Number("the factor");
        Expect(',', "between factor and offset");
        s.offset = Number("the offset");
        Expect(')', "after the offset");
        Expect('[', "before the range");
        // Kept as written, even when both are equal; RawOf applies the range only when the maximum
        // is above the minimum.
        s.minimum = Number("the minimum");
        Expect('|', "between minimum and maximum");
        s.maximum = Number("the maximum");
        Expect(']', "after the range");
        s.unit = Text("the unit");
        // The line of the SG_ itself, noted at the start, ends the list. The keyword test stops it
        // too when another statement follows on the same line.
        while (Peek().kind == Token::kWord && Peek().line == line && !IsKeyword(Peek())) {
            s.receivers.push_back(Next().text);
            if (AtPunct(',')) Next();
        }
        return s;
    }

    // The text is read in one place below; the branches just choose where it goes.
    void Comment(Database& db) {
        Next();
        std::string* into = nullptr;
        // Takes the text of comments that have no place in the database: those of the file itself,
        // of nodes and variables, and of messages or signals not found.
        std::string ignored;
        if (Peek().kind == Token::kString) {
            into = &ignored;
        } else {
            const std::string what = Word("BO_, SG_, BU_ or EV_");
            if (what == "BO_") {
                const std::uint64_t id = Whole("the message's identifier", 0xFFFFFFFFu);
                Message* m = ById(db, id);
                into = m ? &m->comment : &ignored;
            } else if (what == "SG_") {
                const std::uint64_t id = Whole("the message's identifier", 0xFFFFFFFFu);
                Signal* s = SignalOf(db, id, Word("the signal's name"));
                into = s ? &s->comment : &ignored;
            } else if (what == "BU_" || what == "EV_") {
                Word("the name");
                into = &ignored;
            } else {
                Fail("BO_, SG_, BU_ or EV_ expected after CM_, found " + what);
            }
        }
        *into = Text("the comment");
        EndStatement("CM_");
    }

    // Four attributes matter: cycle time and long name for messages, start value and long name for
    // signals. The others are read through and dropped.
    void Attribute(Database& db) {
        Next();
        const std::string name = Text("the attribute's name");
        std::optional<double>* target = nullptr;
        // A name longer than DBC's 32 characters, given whole (applied at
        // the end: VAL_ and the others name it short).
        std::optional<Rename> rename;
        if (Peek().kind == Token::kWord) {
            const std::string what = Next().text;
            if (what == "BO_") {
                const std::uint64_t id = Whole("the message's identifier", 0xFFFFFFFFu);
                Message* m = ById(db, id);
                // The pointers are used before this statement ends, when no message or signal has
                // been added, so they still hold.
                if (m && name == "GenMsgCycleTime") target = &m->cycle_time_ms;
                // The identifier is kept as written, with its flag, because ApplyAttributes finds
                // the message by that key.
                if (m && name == "SystemMessageLongSymbol") rename = Rename{id, {}, {}};
            } else if (what == "SG_") {
                const std::uint64_t id = Whole("the message's identifier", 0xFFFFFFFFu);
                const std::string signal = Word("the signal's name");
                Signal* s = SignalOf(db, id, signal);
                if (s && name == "GenSigStartValue") target = &s->start_value;
                if (s && name == "SystemSignalLongSymbol") rename = Rename{id, signal, {}};
            } else if (what == "BU_" || what == "EV_") {
                Word("the name");
            } else {
                Fail("BO_, SG_, BU_ or EV_ expected after the attribute's name, found " + what);
            }
        }
        if (Peek().kind == Token::kNumber) {
            const double v = Number("the attribute's value");
            // A number for an attribute without a target is dropped.
            if (target) *target = v;
        } else if (Peek().kind == Token::kString || Peek().kind == Token::kWord) {
            // An empty text does not replace the short name. Texts and words for other attributes
            // pass unused.
            if (rename && Peek().kind == Token::kString && !Peek().text.empty()) {
                rename->whole = Peek().text;
                renames_.push_back(*rename);
            }
            Next();
        } else {
            Fail("the attribute's value expected" + Found());
        }
        EndStatement("BA_");
    }

    // Runs once, after the last statement: first the long names, then the defaults for what was
    // left unset.
    void ApplyAttributes(Database& db) {
        for (const Rename& r : renames_) {
            if (r.signal.empty()) {
                // Renaming a message does not disturb later look-ups, which go by identifier.
                // Signals are found by name, so their renames hold the short one.
                if (Message* m = ById(db, r.message)) m->name = r.whole;
            } else if (Signal* s = SignalOf(db, r.message, r.signal)) {
                s->name = r.whole;
            }
        }
        const auto cycle = defaults_.find("GenMsgCycleTime");
        const auto start = defaults_.find("GenSigStartValue");
        for (Message& m : db.messages) {
            // A value given for the message itself wins, even 0. A default of 0 is not applied,
            // which leaves the cycle time unset.
            if (!m.cycle_time_ms && cycle != defaults_.end() && cycle->second > 0) m.cycle_time_ms = cycle->second;
            for (Signal& s : m.signals) {
                // Any numeric default counts here, 0 included, unlike for the cycle time.
                if (!s.start_value && start != defaults_.end()) s.start_value = start->second;
            }
        }
    }

    // A long name waiting for the end of the file; `message` is the identifier with its flag, as
    // index_ has it.
    struct Rename {
        std::uint64_t message;
        std::string signal;  // empty: the message's own name
        std::string whole;
    };

    Lexer lexer_;
    Token current_;
    // Holds positions, not pointers: the vector of messages moves its elements as it grows.
    std::unordered_map<std::uint64_t, std::size_t> index_;
    std::vector<Rename> renames_;
    // The message being read, filled by ReadMessage and moved into the database by Statement once
    // its first run of signals is in.
    Message message_;
    std::map<std::string, double> defaults_;
    std::map<std::string, std::map<std::int64_t, std::string>> tables_;
};

}  // namespace

// The plain multiplexor, marked M. One marked mNM is passed over, being itself selected by
// another. Null when the message has none.
const Signal* Message::multiplexor() const {
    for (const Signal& s : signals) {
        if (s.multiplexor && !s.selected_by) return &s;
    }
    return nullptr;
}

// `identifier` comes without the flag bit; `extended` tells the two kinds apart, so 11-bit 0x100
// and 29-bit 0x100 are different messages.
const Message* Database::Find(std::uint32_t identifier, bool extended) const {
    for (const Message& m : messages) {
        if (m.identifier == identifier && m.extended == extended) return &m;
    }
    return nullptr;
}

// After Parse the names are the long ones where the file gives them, so a shortened name no longer
// matches.
const Message* Database::FindByName(std::string_view name) const {
    for (const Message& m : messages) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

Read Parse(std::string_view text, const std::string& where) {
    Read r;
    // Declared outside the branch because `text` may become a view of it, and the lexer reads from
    // that view until Run ends.
    std::string converted;
    // The UTF-8 byte order mark is no white space to the lexer and would be refused as the first
    // token.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (!ValidUtf8(text)) {
        converted = FromWindows1252(text);
        text = converted;
    }
    try {
        // Inside the try as well, since the constructor already reads the first token.
        Parser p(text);
        r.database = p.Run();
    } catch (const Failure& f) {
        // The usual file:line: form. The database is assigned only after Run returns, so a failed
        // parse leaves no half-filled one behind.
        r.error = where + ":" + std::to_string(f.line) + ": " + f.what;
    }
    return r;
}

Read ReadFile(const std::string& path) {
    // Binary, so that no system changes line ends or stops early at a control character; the lexer
    // passes over '\r' itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Read r;
        r.error = "cannot read " + path + ": " + std::strerror(errno);
        return r;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Parse(text, path);
}

// Takes the databases by value so that their messages can be moved. The version is the first that
// is not empty, and the nodes are joined in order with repeats kept.
Read Merge(std::vector<Database> databases, const std::string& where) {
    Read r;
    Database all;
    for (Database& db : databases) {
        if (all.version.empty()) all.version = db.version;
        all.nodes.insert(all.nodes.end(), db.nodes.begin(), db.nodes.end());
        for (Message& m : db.messages) {
            // An identifier with two meanings would make decoding depend on the order of the
            // files, so it is refused. The result then carries the error and not the part merged
            // so far.
            if (all.Find(m.identifier, m.extended)) {
                r.error = where + ": message " + m.name + " (" + std::to_string(m.identifier) +
                          ") is in two of the databases";
                return r;
            }
            all.messages.push_back(std::move(m));
        }
    }
    r.database = std::move(all);
    return r;
}

// The signal's bits as a number, or nothing when a bit lies outside the frame or the length is not
// 1 to 64. Float and double signals come back as their bit pattern, for Physical to interpret.
std::optional<std::int64_t> RawValue(const Signal& s, const std::uint8_t* data, std::size_t size) {
    const unsigned length = s.length;
    if (length == 0 || length > 64) return std::nullopt;
    std::uint64_t raw = 0;
    if (s.little_endian) {
        if (s.start + length > 8 * size) return std::nullopt;
        // Intel order: bit i of the value is bit start + i of the frame, counted from the lowest
        // bit of byte 0. Example: start 4, length 8 over A0 0B takes A as the low half and B as
        // the high one, giving 0xBA.
        for (unsigned i = 0; i < length; ++i) {
            const unsigned bit = s.start + i;
            if (data[bit / 8] >> (bit % 8) & 1) raw |= std::uint64_t{1} << i;
        }
    } else {
        // Motorola: the start is the most significant bit, numbered as in
        // its byte (7 at the left); the bits go right, then to the next byte.
        unsigned byte = s.start / 8, bit = s.start % 8;
        // Example: start 3, length 12 over 12 34 takes bits 3 to 0 of the first byte, then the
        // whole second byte, giving 0x234. The end of the frame is tested at each bit, since the
        // walk is not a plain sum of start and length.
        for (unsigned i = 0; i < length; ++i) {
            if (byte >= size) return std::nullopt;
            raw = raw << 1 | (data[byte] >> bit & 1u);
            if (bit == 0) {
                bit = 7;
                ++byte;
            } else {
                --bit;
            }
        }
    }
    // Sign extension: with length 8, raw 0xFE has its top bit set and becomes -2. At 64 bits
    // nothing is left to fill, and a shift by 64 would be undefined. Floating patterns must keep
    // their bits untouched.
    if (s.is_signed && s.kind == Signal::Kind::kInteger && length < 64 && (raw >> (length - 1) & 1)) {
        raw |= ~std::uint64_t{0} << length;
    }
    return static_cast<std::int64_t>(raw);
}

// Scales as raw * factor + offset: raw 100 with factor 0.5 and offset -40 is 10. `raw` must come
// from RawValue for the same signal, which has already extended the sign.
double Physical(const Signal& s, std::int64_t raw) {
    if (s.kind == Signal::Kind::kFloat) {
        const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(raw));
        float f;
        // memcpy carries the bits over unchanged; a cast of the number would convert its value
        // instead.
        std::memcpy(&f, &bits, sizeof f);
        return static_cast<double>(f) * s.factor + s.offset;
    }
    if (s.kind == Signal::Kind::kDouble) {
        const auto bits = static_cast<std::uint64_t>(raw);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d * s.factor + s.offset;
    }
    // An unsigned 64-bit value with its top bit set is negative as std::int64_t, so it goes back
    // to unsigned before it becomes a double.
    const double value = s.is_signed ? static_cast<double>(raw) : static_cast<double>(static_cast<std::uint64_t>(raw));
    return value * s.factor + s.offset;
}

namespace {

// Whether the frame carries `s`. Ranges from SG_MUL_VAL_ come first and may chain through several
// multiplexors; without them the mN mark is compared with the message's M signal.
bool SelectedWithin(const Message& m, const Signal& s, const std::uint8_t* data, std::size_t size, int depth) {
    if (depth > 16) return false;  // a circle of multiplexors selects nothing
    if (!s.selected_ranges.empty()) {
        const Signal* by = nullptr;
        for (const Signal& c : m.signals) {
            if (c.name == s.selected_by_signal) by = &c;
        }
        // The multiplexor must itself be in the frame, or its bits mean something else. An unknown
        // name, or a signal naming itself, selects nothing.
        if (by == nullptr || by == &s || !SelectedWithin(m, *by, data, size, depth + 1)) return false;
        const auto raw = RawValue(*by, data, size);
        if (!raw) return false;
        // Compared as unsigned, the type the ranges are stored in; both ends belong to the range.
        const auto value = static_cast<std::uint64_t>(*raw);
        return std::any_of(s.selected_ranges.begin(), s.selected_ranges.end(),
                           [&](const auto& r) { return value >= r.first && value <= r.second; });
    }
    // Neither ranges nor an mN mark: the signal is in every frame of the message.
    if (!s.selected_by) return true;
    const Signal* mux = m.multiplexor();
    if (mux == nullptr) return false;
    const auto raw = RawValue(*mux, data, size);
    // False too when the multiplexor lies beyond the frame. Example: a signal marked m3 is present
    // when the M signal's raw value is 3, before factor and offset.
    return raw && static_cast<std::uint64_t>(*raw) == *s.selected_by;
}

}  // namespace

bool Selected(const Message& m, const Signal& s, const std::uint8_t* data, std::size_t size) {
    return SelectedWithin(m, s, data, size, 0);
}

// Signals not selected, or not wholly within `size` bytes, are left out rather than reported. The
// results point into `m`, which must outlive them.
std::vector<Decoded> Decode(const Message& m, const std::uint8_t* data, std::size_t size) {
    std::vector<Decoded> out;
    for (const Signal& s : m.signals) {
        if (!Selected(m, s, data, size)) continue;
        const auto raw = RawValue(s, data, size);
        if (!raw) continue;
        Decoded d{&s, *raw, Physical(s, *raw), nullptr};
        const auto name = s.value_names.find(*raw);
        // Value names go by raw whole numbers; a floating signal's raw value is a bit pattern and
        // could match one by chance.
        if (name != s.value_names.end() && s.kind == Signal::Kind::kInteger) d.value_name = &name->second;
        out.push_back(d);
    }
    return out;
}

namespace {

// The shortest text that reads back as the value, fixed or with an
// exponent, whichever is shorter (C++17's own algorithm), appended.
void AppendShortest(std::string& out, double value) {
    // Negative zero compares equal to 0 and so ends here as well.
    if (value == 0) {
        out += '0';  // never "-0"
        return;
    }
    // A double's shortest form needs at most 24 characters, so to_chars has room and its error
    // code needs no look.
    char text[64];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

}  // namespace

std::string ShortestNumber(double value) {
    std::string out;
    AppendShortest(out, value);
    return out;
}

// Gives " :: NAME(signal: value unit, ...)", or an empty text when the database has no such
// message, so that a caller can append it as it is.
std::string Describe(const Database& db, std::uint32_t identifier, const std::uint8_t* data, std::size_t size) {
    const Message* m = db.Find(identifier);
    if (m == nullptr) return {};
    std::string out;
    // A guess at the size, about 32 bytes a signal, to spare repeated growth; longer texts still
    // fit by growing.
    out.reserve(64 + 32 * m->signals.size());
    out += " :: ";
    out += m->name;
    // With another length than the database's the positions cannot be relied on, so the two
    // lengths are told instead of values.
    if (size != m->length) {
        return out + ": " + std::to_string(size) + (size == 1 ? " byte" : " bytes") + ", the database says " +
               std::to_string(m->length);
    }
    out += '(';
    // As Decode, without a list made a frame: this runs for every frame dumped.
    bool first = true;
    for (const Signal& s : m->signals) {
        // Selected is true for a signal with neither mark, so the call is spared for those.
        if ((s.selected_by || !s.selected_ranges.empty()) && !Selected(*m, s, data, size)) continue;
        const auto raw = RawValue(s, data, size);
        if (!raw) continue;
        if (!first) out += ", ";
        first = false;
        out += s.name;
        out += ": ";
        // Both outcomes are iterators of the same map, so the comparison with end() below holds
        // for signals without names too.
        const auto name = s.kind == Signal::Kind::kInteger && !s.value_names.empty() ? s.value_names.find(*raw)
                                                                                     : s.value_names.end();
        if (name != s.value_names.end()) {
            out += '\'';
            out += name->second;
            out += '\'';
            // A named value is shown in quotes and without its unit.
            continue;
        }
        AppendShortest(out, Physical(s, *raw));
        if (!s.unit.empty()) {
            out += ' ';
            out += s.unit;
        }
    }
    out += ')';
    return out;
}

namespace {

// The reverse of RawValue. It has no bounds check of its own: Fits must have said yes for a frame
// of this size.
void SetRaw(const Signal& s, std::uint64_t raw, std::vector<std::uint8_t>& data) {
    // Clears as well as sets, so that a signal overlapping one placed earlier replaces its bits
    // instead of mixing with them.
    const auto put = [&](unsigned byte, unsigned bit, bool on) {
        if (on) {
            data[byte] = static_cast<std::uint8_t>(data[byte] | 1u << bit);
        } else {
            data[byte] = static_cast<std::uint8_t>(data[byte] & ~(1u << bit));
        }
    };
    if (s.little_endian) {
        // Takes the lowest `length` bits of raw, so the sign extension of a negative value falls
        // away.
        for (unsigned i = 0; i < s.length; ++i) put((s.start + i) / 8, (s.start + i) % 8, raw >> i & 1);
        return;
    }
    unsigned byte = s.start / 8, bit = s.start % 8;
    for (unsigned i = 0; i < s.length; ++i) {
        // The highest bit goes first, along the same path as in RawValue: 0x234 at start 3, length
        // 12 puts 2 in the low half of the first byte and 34 in the second.
        put(byte, bit, raw >> (s.length - 1 - i) & 1);
        if (bit == 0) {
            bit = 7;
            ++byte;
        } else {
            --bit;
        }
    }
}

// Whether `s` lies within a frame of `size` bytes.
bool Fits(const Signal& s, std::size_t size) {
    // Asks RawValue itself on a blank frame, so that encoding and decoding share one rule for what
    // lies within; lengths of 0 or above 64 are refused with it.
    std::vector<std::uint8_t> probe(size, 0);
    return RawValue(s, probe.data(), size).has_value();
}

std::string Range(const Signal& s) { return ShortestNumber(s.minimum) + " to " + ShortestNumber(s.maximum); }

// The raw value of `text` for `s`, or the reason it has none.
std::optional<std::uint64_t> RawOf(const Signal& s, const std::string& text, std::string& error) {
    // Names come before numbers, so a value named "1" is found by its name even when its raw value
    // is another. A name gives the raw value directly, past the range check and the scaling.
    for (const auto& [value, name] : s.value_names) {
        if (name == text) return static_cast<std::uint64_t>(value);
    }
    char* end = nullptr;
    const double physical = std::strtod(text.c_str(), &end);
    // The whole text must be a number. strtod also reads "inf" and "nan", which have no raw value
    // here.
    if (text.empty() || *end != '\0' || !std::isfinite(physical)) {
        std::string names;
        for (const auto& [value, name] : s.value_names) names += (names.empty() ? "" : ", ") + name;
        error = s.name + ": " + text + " is a number" + (names.empty() ? "" : " or a value name (" + names + ")");
        return std::nullopt;
    }
    // Files write [0|0] when they state no range, so a range counts only when its maximum is above
    // its minimum.
    if (s.maximum > s.minimum && (physical < s.minimum || physical > s.maximum)) {
        error = s.name + ": " + text + " is outside its range, " + Range(s);
        return std::nullopt;
    }
    // Undoes Physical: with factor 0.5 and offset -40, 10 becomes 100.
    const double scaled = (physical - s.offset) / s.factor;
    if (s.kind == Signal::Kind::kFloat) {
        // The raw value of a floating signal is its bit pattern, so it is copied and not rounded
        // to a whole number.
        const float f = static_cast<float>(scaled);
        std::uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        return bits;
    }
    if (s.kind == Signal::Kind::kDouble) {
        std::uint64_t bits;
        std::memcpy(&bits, &scaled, sizeof bits);
        return bits;
    }
    // The nearest raw step: 10.3 with factor 0.5 and offset -40 scales to 100.6 and is sent as
    // 101, which reads back as 10.5.
    const double raw = std::nearbyint(scaled);
    // For 8 bits the limits are -128 to 127 signed and 0 to 255 unsigned.
    const double highest = s.is_signed ? std::ldexp(1.0, static_cast<int>(s.length) - 1) - 1
                                       : std::ldexp(1.0, static_cast<int>(s.length)) - 1;
    const double lowest = s.is_signed ? -std::ldexp(1.0, static_cast<int>(s.length) - 1) : 0;
    if (raw < lowest || raw > highest) {
        error = s.name + ": " + text + " does not fit its " + std::to_string(s.length) + " bits (" +
                (s.is_signed ? "signed" : "unsigned") + ", raw " + ShortestNumber(lowest) + " to " +
                ShortestNumber(highest) + ")";
        return std::nullopt;
    }
    // A negative double has no defined conversion to an unsigned type, so it passes through the
    // signed one: -2 becomes 0xFF...FE, of which SetRaw stores the low bits.
    return raw < 0 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(raw)) : static_cast<std::uint64_t>(raw);
}

}  // namespace

// Builds a frame from signal names and texts. Signals not given get their start value or 0 when
// the multiplexors select them. When `error` is set the data may be empty or partly filled and is
// not to be sent.
Encoded Encode(const Message& m, const std::vector<std::pair<std::string, std::string>>& values) {
    Encoded e;
    if (m.extended) {
        e.error = m.name + " has a 29-bit identifier: the adapter carries 11-bit identifiers";
        return e;
    }
    if (m.length > 8) {
        e.error = m.name + " is " + std::to_string(m.length) + " bytes: the adapter carries at most 8";
        return e;
    }
    std::map<std::string, std::string> given;
    for (const auto& named : values) {
        const std::string& name = named.first;
        // A mistyped name must not pass unnoticed, as the frame would then go out with the default
        // in its place.
        if (std::none_of(m.signals.begin(), m.signals.end(), [&](const Signal& s) { return s.name == name; })) {
            std::string names;
            for (const Signal& s : m.signals) names += (names.empty() ? "" : ", ") + s.name;
            e.error = "no signal " + name + " in " + m.name + " (its signals: " + names + ")";
            return e;
        }
        // A name given twice keeps the later value.
        given[name] = named.second;
    }
    // Bits that no signal covers stay 0.
    e.data.assign(m.length, 0);
    std::optional<std::uint64_t> selector;
    if (const Signal* mux = m.multiplexor()) {
        const auto it = given.find(mux->name);
        // Only the mN signals depend on the M signal alone; without them a multiplexor left out
        // takes its start value or 0 like any other signal.
        const bool has_selected = std::any_of(m.signals.begin(), m.signals.end(), [](const Signal& s) { return s.selected_by.has_value(); });
        if (it == given.end() && has_selected) {
            e.error = m.name + " is multiplexed: give its multiplexor " + mux->name;
            return e;
        }
        if (it != given.end()) {
            // The raw value, as the mN numbers are raw. The error is already filled in when there
            // is none.
            selector = RawOf(*mux, it->second, e.error);
            if (!selector) return e;
        }
    }
    // One signal into the frame; false, with the error, when it cannot go.
    const auto place = [&](const Signal& s) {
        const auto it = given.find(s.name);
        if (!s.selected_ranges.empty()) {
            // Reads the multiplexor from the frame under construction, so its bits must be in
            // place before this signal's turn.
            if (!Selected(m, s, e.data.data(), e.data.size())) {
                if (it == given.end()) return true;
                e.error = s.name + " is not in " + m.name + " with its multiplexor " + s.selected_by_signal + " as it is";
                return false;
            }
        } else if (s.selected_by && (!selector || *selector != *s.selected_by)) {
            // A signal the multiplexor leaves out is passed over when nobody gave it a value, and
            // is an error when somebody did, since the value would be lost.
            if (it == given.end()) return true;
            e.error = s.name + " is not in " + m.name + " when its multiplexor is " +
                      (selector ? std::to_string(*selector) : std::string("absent")) + " (it is there at " +
                      std::to_string(*s.selected_by) + ")";
            return false;
        }
        if (!Fits(s, m.length)) {
            // Must precede SetRaw, which would write past the data. A signal beyond the frame
            // matters only when a value was given for it.
            if (it == given.end()) return true;
            e.error = s.name + " lies beyond the message's " + std::to_string(m.length) + " bytes";
            return false;
        }
        std::uint64_t raw = 0;
        if (it != given.end()) {
            const auto r = RawOf(s, it->second, e.error);
            if (!r) return false;
            raw = *r;
        } else if (s.start_value) {
            // The start value is taken as raw, without factor and offset, and rounded to a whole
            // number.
            raw = static_cast<std::uint64_t>(static_cast<std::int64_t>(std::nearbyint(*s.start_value)));
        }
        SetRaw(s, raw, e.data);
        return true;
    };
    // The multiplexors first, so that what they select is known from the
    // frame itself (extended multiplexing) before the others are placed.
    for (const bool multiplexors : {true, false}) {
        for (const Signal& s : m.signals) {
            if (s.multiplexor == multiplexors && !place(s)) return e;
        }
    }
    return e;
}

namespace {

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// JSON has no infinity or NaN. Number may yield an infinity for a limit beyond a double's range,
// and it is written as null.
std::string JsonNumber(double v) { return std::isfinite(v) ? ShortestNumber(v) : "null"; }

std::string JsonWords(const std::vector<std::string>& words) {
    std::string out = "[";
    // The text holds just the bracket before the first entry, so a size above 1 means that a comma
    // is due.
    for (const std::string& w : words) out += (out.size() > 1 ? "," : "") + Json(w);
    return out + "]";
}

// Pairs with both ends included, such as [[3,5],[7,7]]; an empty list when the signal has no
// ranges.
std::string Ranges(const Signal& s) {
    std::string out = "[";
    for (const auto& [low, high] : s.selected_ranges) {
        out += (out.size() > 1 ? "," : "") + std::string("[") + std::to_string(low) + "," + std::to_string(high) + "]";
    }
    return out + "]";
}

}  // namespace

// Writes messages and signals in the order of the database and value names in rising order of
// value, on a single line closed by a line break.
std::string ToJson(const Database& db) {
    std::string out = "{\"version\":" + Json(db.version) + ",\"nodes\":" + JsonWords(db.nodes) + ",\"messages\":[";
    bool first_message = true;
    for (const Message& m : db.messages) {
        out += first_message ? "" : ",";
        first_message = false;
        out += "{\"identifier\":" + std::to_string(m.identifier) + ",\"extended\":" + (m.extended ? "true" : "false") +
               ",\"name\":" + Json(m.name) + ",\"length\":" + std::to_string(m.length) +
               ",\"sender\":" + Json(m.sender) + ",\"senders\":" + JsonWords(m.senders) +
               ",\"cycleTimeMs\":" + (m.cycle_time_ms ? JsonNumber(*m.cycle_time_ms) : "null") +
               ",\"comment\":" + Json(m.comment) + ",\"signals\":[";
        bool first_signal = true;
        for (const Signal& s : m.signals) {
            out += first_signal ? "" : ",";
            first_signal = false;
            const char* kind = s.kind == Signal::Kind::kFloat    ? "float"
                               : s.kind == Signal::Kind::kDouble ? "double"
                                                                       : "integer";
            // An optional value left unset is written as null, and so is selectedBySignal when
            // there are no ranges. The keys are thus there for every signal.
            out += "{\"name\":" + Json(s.name) + ",\"start\":" + std::to_string(s.start) +
                   ",\"length\":" + std::to_string(s.length) + ",\"byteOrder\":" +
                   (s.little_endian ? "\"little_endian\"" : "\"big_endian\"") + ",\"signed\":" +
                   (s.is_signed ? "true" : "false") + ",\"type\":\"" + kind + "\",\"factor\":" + JsonNumber(s.factor) +
                   ",\"offset\":" + JsonNumber(s.offset) + ",\"minimum\":" + JsonNumber(s.minimum) +
                   ",\"maximum\":" + JsonNumber(s.maximum) + ",\"unit\":" + Json(s.unit) +
                   ",\"receivers\":" + JsonWords(s.receivers) + ",\"multiplexor\":" +
                   (s.multiplexor ? "true" : "false") + ",\"selectedBy\":" +
                   (s.selected_by ? std::to_string(*s.selected_by) : "null") + ",\"selectedBySignal\":" +
                   (s.selected_ranges.empty() ? "null" : Json(s.selected_by_signal)) + ",\"selectedRanges\":" +
                   Ranges(s) + ",\"startValue\":" +
                   (s.start_value ? JsonNumber(*s.start_value) : "null") + ",\"comment\":" + Json(s.comment) +
                   ",\"valueNames\":{";
            bool first_name = true;
            for (const auto& [value, name] : s.value_names) {
                // JSON keys must be strings, so the raw value is quoted: -1 becomes "-1".
                out += (first_name ? "" : ",") + Json(std::to_string(value)) + ":" + Json(name);
                first_name = false;
            }
            out += "}}";
        }
        out += "]}";
    }
    return out + "]}\n";
}


}  // namespace zarazoz::dbc
