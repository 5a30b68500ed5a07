// Each test loads a fresh module beside the recording serial library double
// and unloads it afterwards, so no test sees another's module state.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../double/serial_double.h"
#include "../support/module_harness.h"

namespace testsupport {

struct DoubleControl {
    explicit DoubleControl(const std::string& folder) : library(folder + "/" + kSerialFile) {
        reset = library.Get<decltype(reset)>("Double_Reset");
        set_loopback = library.Get<decltype(set_loopback)>("Double_SetLoopback");
        set_open_result = library.Get<decltype(set_open_result)>("Double_SetOpenResult");
        set_write_result = library.Get<decltype(set_write_result)>("Double_SetWriteResult");
        push_read = library.Get<decltype(push_read)>("Double_PushRead");
        call_count = library.Get<decltype(call_count)>("Double_CallCount");
        get_call = library.Get<decltype(get_call)>("Double_GetCall");
    }

    void PushReply(int result, const std::string& text) const {
        push_read(result, text.c_str(), text.size() + 1);
    }

    std::vector<DoubleCall> Calls() const {
        std::vector<DoubleCall> calls(static_cast<size_t>(call_count()));
        for (size_t i = 0; i < calls.size(); ++i) get_call(static_cast<int>(i), &calls[i]);
        return calls;
    }

    std::string Kinds() const {
        std::string kinds;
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

inline std::string Stage(const char* name) { return ExecutableDirectory() + "/stage/" + name; }

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override { Load("full"); }

    void Load(const char* stage) { LoadFrom(Stage(stage), Stage(stage)); }

    // The module from `folder` as a host names it, relative to the current
    // directory or not; the double's controls from `serial_folder`.
    void LoadFrom(const std::string& folder, const std::string& serial_folder) {
        serial = std::make_unique<DoubleControl>(serial_folder);
        module = std::make_unique<Module>(folder);
        ASSERT_TRUE(module->library.loaded()) << module->path;
        ASSERT_TRUE(module->complete());
        if (serial->library.loaded()) serial->reset();
    }

    void TearDown() override {
        if (!module) return;
        const std::string path = module->path;
        module.reset();
        // Unloading really drops the module, so the next load starts anew.
        EXPECT_FALSE(LoadedLibrary::IsMapped(path));
        serial.reset();
    }

    // Opens on COM1 through a handshake that the double answers.
    void OpenConnected() {
        serial->PushReply(0, "U");
        ASSERT_EQ(module->Open(5, 115200), 0);
        serial->reset();
    }

    std::unique_ptr<DoubleControl> serial;
    std::unique_ptr<Module> module;
};

}  // namespace testsupport
