// Options as getopt_long reads them, for both tools: attached values (-n5,
// -pCOM3), long options with = (--port=COM3), -- ending the options, and
// options before and after operands, which keep their order.
#pragma once

#include <string>
#include <vector>

namespace zarazoz::tools {

// A long option without a letter takes a key from here on.
inline constexpr int kLongOnly = 256;

struct OptionDef {
    int key;                         // the letter, or kLongOnly and up
    const char* long_name;           // without "--"; nullptr: none
    const char* value_name;          // in the help ("MS"); nullptr: a flag
    const char* help;                // lines after the first are indented alike
    bool says_what_it_lacks = false; // a missing value comes as "", for the option's own complaint
    // A long option whose value is written attached or not at all
    // (--socketcand or --socketcand=29536); the next word is its value only
    // when this says it reads as one (--socketcand 29536).
    bool value_optional = false;
    bool (*next_word_is_value)(const std::string& word) = nullptr;
};

struct ParsedOption {
    const OptionDef* def;
    std::string value;
};

struct ParsedWords {
    std::vector<ParsedOption> options;  // in the order written
    std::vector<std::string> operands;  // likewise
};

struct ParseProblem {
    enum class Kind { kNone, kUnknown, kMissingValue, kNoValueTaken } kind = Kind::kNone;
    std::string option;  // as written: "-x", "--bogus"; for a known one its own name
    const OptionDef* def = nullptr;  // the known option of kMissingValue and kNoValueTaken
};

// Reads `words` (no program name) against `defs`; stops at the first
// problem. Not reentrant: getopt's state is the process's.
ParseProblem ParseOptions(const std::vector<std::string>& words, const std::vector<const OptionDef*>& defs,
                          ParsedWords& out);

// "-w" when the option has a letter, else "--skip-unsupported".
std::string OptionName(const OptionDef& o);

// Whether `word` names `o`: -w, --wait, --wait=5 or, for an option that
// takes a value, -w5.
bool Names(const OptionDef& o, const std::string& word);

// The options' lines in a help text, "  -w, --wait MS         ...".
std::string OptionHelp(const std::vector<const OptionDef*>& defs);

}  // namespace zarazoz::tools
