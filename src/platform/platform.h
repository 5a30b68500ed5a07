// The module's only contact with the operating system: loading the serial
// link library, resolving its entry points and pausing.
#pragma once

namespace zarazoz::platform {

using LibraryHandle = void*;

// Loads a library of the module's family by its bare name ("DeVo232"):
// beside the module itself, else from absolute folders of the system's
// search, never through the current directory. Null when it cannot be
// loaded. Nothing ever unloads it.
LibraryHandle LoadBesideModule(const char* name) noexcept;

// Null when the library has no such entry point.
void* ResolveEntry(LibraryHandle library, const char* name) noexcept;

void SleepMilliseconds(unsigned milliseconds) noexcept;

// Whether the process's environment sets `name` to exactly "1". Unset,
// empty and "0" are off; any other value is off too, reported on Windows
// through OutputDebugString (a debugger's, no descriptor of the host's)
// and nowhere else.
bool SettingIsOn(const char* name) noexcept;

}  // namespace zarazoz::platform
