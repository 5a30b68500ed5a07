// The controls of the serial library double, loaded beside the module that
// is to use it.
#pragma once

#include <string>
#include <vector>

#include "serial_double.h"
#include "loaded_library.h"
#include "module_harness.h"

namespace testsupport {

// Loads the serial double from the given folder and looks up its control functions, so a test can
// script results and inspect the calls made. Results go in through the function pointers and
// PushReply; Calls and Kinds read the recorded calls back.
struct DoubleControl {
    explicit DoubleControl(const std::string& folder) : library(folder + "/" + kSerialFile) {
        // The field's own type is passed to Get, so each signature is written only once, at the
        // field.
        reset = library.Get<decltype(reset)>("Double_Reset");
        set_loopback = library.Get<decltype(set_loopback)>("Double_SetLoopback");
        set_open_result = library.Get<decltype(set_open_result)>("Double_SetOpenResult");
        set_write_result = library.Get<decltype(set_write_result)>("Double_SetWriteResult");
        push_read = library.Get<decltype(push_read)>("Double_PushRead");
        call_count = library.Get<decltype(call_count)>("Double_CallCount");
        get_call = library.Get<decltype(get_call)>("Double_GetCall");
    }

    void PushReply(int result, const std::string& text) const {
        // The extra one counts the terminating NUL: "U" is passed with length 2.
        push_read(result, text.c_str(), text.size() + 1);
    }

    std::vector<DoubleCall> Calls() const {
        std::vector<DoubleCall> calls(static_cast<size_t>(call_count()));
        // The count is taken once, beforehand, so each index is below it.
        for (size_t i = 0; i < calls.size(); ++i) get_call(static_cast<int>(i), &calls[i]);
        return calls;
    }

    std::string Kinds() const {
        std::string kinds;
        // One character per call, in order, lets a test compare a whole sequence with one string.
        for (const auto& c : Calls()) kinds.push_back(static_cast<char>(c.kind));
        return kinds;
    }

    LoadedLibrary library;
    void (*reset)();
    void (*set_loopback)(int);
    void (*set_open_result)(int);
    void (*set_write_result)(int);
    void (*push_read)(int, const char*, size_t);
    int (*call_count)();
    int (*get_call)(int, DoubleCall*);
};

// A staged folder: a copy of the module beside one of the doubles.
inline std::string Stage(const char* name) { return ExecutableDirectory() + "/../tests/stage/" + name; }

}  // namespace testsupport
