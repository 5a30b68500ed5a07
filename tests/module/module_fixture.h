// Each test loads a fresh module beside the recording serial library double
// and unloads it afterwards, so no test sees another's module state.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "serial_double.h"
#include "double_control.h"
#include "module_harness.h"

namespace testsupport {

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override { Load("full"); }

    void Load(const char* stage) { LoadFrom(Stage(stage), Stage(stage)); }

    // The module from `folder` as a host names it, relative to the current
    // directory or not; the double's controls from `serial_folder`.
    void LoadFrom(const std::string& folder, const std::string& serial_folder) {
        serial = std::make_unique<DoubleControl>(serial_folder);
        module = std::make_unique<Module>(folder);
        ASSERT_TRUE(module->loaded()) << module->error();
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
