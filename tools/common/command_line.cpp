/*
 * Runs getopt_long over a list of words and sorts them into options and operands; option names and
 * help lines come from the same OptionDef tables. ParseOptions derives getopt's letter string and
 * long table from the definitions, then finds the definition of each key it gets back through
 * ByKey. Position and values pass through getopt's globals (optind, optarg, optopt), so one parse
 * must end before another starts.
 */
#include "command_line.h"

#include <getopt.h>

#include <cstring>

namespace zarazoz::tools {

namespace {

const OptionDef* ByKey(const std::vector<const OptionDef*>& defs, int key) {
    for (const OptionDef* o : defs) {
        if (o->key == key) return o;
    }
    return nullptr;
}

}  // namespace

std::string OptionName(const OptionDef& o) {
    if (o.key < kLongOnly) return std::string("-") + static_cast<char>(o.key);
    return std::string("--") + o.long_name;
}

bool Names(const OptionDef& o, const std::string& word) {
    if (o.key < kLongOnly && word.size() >= 2 && word[0] == '-' && word[1] == o.key &&
        (word.size() == 2 || (o.value_name && !o.value_optional))) {
        return true;
    }
    if (!o.long_name || word.rfind("--", 0) != 0) return false;
    // Without "=", find gives npos, and npos - 2 is still large enough to take the rest of the
    // word. For "--wait=5" it is 6 - 2, which leaves "wait".
    const std::string name = word.substr(2, word.find('=') - 2);
    return name == o.long_name;
}

ParseProblem ParseOptions(const std::vector<std::string>& words, const std::vector<const OptionDef*>& defs,
                          ParsedWords& out) {
    // "-": operands come back in place, as key 1, whatever POSIXLY_CORRECT
    // says; ":": a missing value is told apart from an unknown option.
    std::string letters = "-:";
    std::vector<option> longs;
    for (const OptionDef* o : defs) {
        if (o->key < kLongOnly) {
            letters += static_cast<char>(o->key);
            if (o->value_name) letters += ':';
        }
        const int takes = o->value_optional ? optional_argument : o->value_name ? required_argument : no_argument;
        if (o->long_name) longs.push_back({o->long_name, takes, nullptr, o->key});
    }
    // getopt_long finds the end of the table by this zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});

    std::vector<std::string> copies;
    copies.reserve(words.size() + 1);
    // getopt_long takes word 0 for the program's name and starts at 1. copies must not grow once
    // argv points into its strings.
    copies.emplace_back("zarazoz232");
    copies.insert(copies.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& w : copies) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(copies.size());

    ParseProblem problem;
    opterr = 0;
    optind = 0;  // a full new scan, in glibc and in MinGW-w64 alike
    for (;;) {
        // Taken before the call, because getopt_long moves optind on; the 0 that asks for a new
        // scan stands for word 1.
        const int before = optind == 0 ? 1 : optind;
        const int key = getopt_long(argc, argv.data(), letters.c_str(), longs.data(), nullptr);
        if (key == -1) break;
        // The word getopt was on: a long option is whole in it.
        const std::string word = before < argc ? copies[static_cast<std::size_t>(before)] : std::string();
        if (key == 1) {
            out.operands.emplace_back(optarg);
        } else if (key == ':' || key == '?') {
            const OptionDef* known = ByKey(defs, optopt);
            // A flag written with a value, such as --quiet=1, comes back as '?' with the flag's
            // own key in optopt; the "=" tells it from an unknown option.
            if (key == '?' && known && word.rfind("--", 0) == 0 && word.find('=') != std::string::npos) {
                problem.kind = ParseProblem::Kind::kNoValueTaken;
            } else if (key == ':' && known) {
                if (known->says_what_it_lacks) {
                    // Recorded with an empty value, and parsing goes on, so the option's own check
                    // can complain.
                    out.options.push_back({known, {}});
                    continue;
                }
                problem.kind = ParseProblem::Kind::kMissingValue;
            } else {
                problem.kind = ParseProblem::Kind::kUnknown;
            }
            problem.def = problem.kind == ParseProblem::Kind::kUnknown ? nullptr : known;
            if (problem.def) {
                problem.option = OptionName(*problem.def);
            } else if (optopt != 0 && optopt < kLongOnly) {
                problem.option = std::string("-") + static_cast<char>(optopt);
            } else {
                // An unknown long option is named without its value: --bogus=1 gives --bogus.
                problem.option = word.substr(0, word.find('='));
            }
            return problem;
        } else if (const OptionDef* o = ByKey(defs, key)) {
            std::string value = optarg ? std::string(optarg) : std::string();
            // getopt_long leaves optarg null when an optional value is not attached, so the next
            // word is offered to the option here. Moving optind past an accepted word keeps it
            // from coming back as an operand.
            if (!optarg && o->next_word_is_value && optind < argc &&
                o->next_word_is_value(copies[static_cast<std::size_t>(optind)])) {
                value = copies[static_cast<std::size_t>(optind++)];
            }
            out.options.push_back({o, value});
        }
    }
    // What is left after "--" is operands, even words that begin with a dash.
    for (int i = optind; i < argc; ++i) out.operands.push_back(copies[static_cast<std::size_t>(i)]);
    return problem;
}

std::string OptionHelp(const std::vector<const OptionDef*>& defs) {
    std::string text;
    for (const OptionDef* o : defs) {
        if (!o->help) continue;
        std::string head = "  ";
        if (o->key < kLongOnly) {
            head += std::string("-") + static_cast<char>(o->key);
            if (o->long_name) head += std::string(", --") + o->long_name;
        } else {
            head += std::string("--") + o->long_name;
        }
        // Tested before value_optional, since an option that may take the next word can have both
        // set.
        if (o->next_word_is_value && o->value_name) head += std::string(" [") + o->value_name + "]";
        else if (o->value_optional && o->value_name) head += std::string("[=") + o->value_name + "]";
        else if (o->value_name) head += std::string(" ") + o->value_name;
        constexpr std::size_t kColumn = 24;
        const char* help = o->help;
        // At least two spaces part head and help. "  -w, --wait MS" has 15 characters and is
        // padded by 9; a head of 23 would leave only one, so its help starts on the next line.
        if (head.size() + 2 > kColumn) {
            text += head + "\n" + std::string(kColumn, ' ');
        } else {
            text += head + std::string(kColumn - head.size(), ' ');
        }
        for (const char* c = help; *c; ++c) {
            text += *c;
            if (*c == '\n') text += std::string(kColumn, ' ');
        }
        text += '\n';
    }
    return text;
}

}  // namespace zarazoz::tools
