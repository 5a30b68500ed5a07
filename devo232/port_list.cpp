/*
 * Builds the list of serial ports and renders it as tab-separated text. On Windows it starts from
 * the device-setup entries, which carry descriptions, and adds bare names found only in the
 * registry map. Elsewhere it picks names in /dev by prefix and digits, follows sysfs links from
 * each to its USB device, and matches by-id links by resolved path. A source that cannot be read
 * gives an empty list or field, not an error, so a caller cannot tell failure from absence.
 */
#include "port_list.h"

#if defined(_WIN32)
#include <windows.h>
#include <setupapi.h>
#include <devguid.h>
#else
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>

namespace devo232 {

namespace {

// ttyS2 before ttyS10, COM2 before COM10.
bool NaturalLess(const std::string& a, const std::string& b) {
    const auto split = [](const std::string& s) {
        // Ends as the index where the trailing digits begin: "ttyS10" gives 4, hence the pair
        // ("ttyS", 10). Without trailing digits the number is 0, since stoul throws on an empty
        // string.
        std::size_t d = s.size();
        while (d > 0 && s[d - 1] >= '0' && s[d - 1] <= '9') --d;
        return std::make_pair(s.substr(0, d), d < s.size() ? std::stoul(s.substr(d)) : 0ul);
    };
    return split(a) < split(b);
}

#if defined(_WIN32)
std::string Text(const char* chars) { return chars ? chars : ""; }

// What SetupAPI knows of the ports class: each COMn's friendly name and,
// for USB, its ids.
std::vector<PortInfo> FromSetupApi() {
    std::vector<PortInfo> ports;
    // DIGCF_PRESENT leaves out ports that were installed once but are not attached now.
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return ports;
    SP_DEVINFO_DATA device{};
    // SetupAPI refuses the structure unless its size is filled in first.
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        char name[256] = {};
        // One byte short of the zeroed buffer, so a registry string stored without its terminator
        // still ends in a NUL.
        DWORD size = sizeof name - 1, type = 0;
        const LONG got = RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
        RegCloseKey(key);
        // The ports class holds printer ports (LPT1) too, so the COM prefix is required.
        if (got != ERROR_SUCCESS || type != REG_SZ || std::string(name).rfind("COM", 0) != 0) continue;
        PortInfo p;
        p.device = name;
        char text[1024] = {};
        if (SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<BYTE*>(text),
                                              sizeof text - 1, nullptr)) {
            p.description = text;
        }
        char ids[1024] = {};
        if (SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                              sizeof ids - 1, nullptr)) {
            // The property is a list of NUL-separated strings; this copy stops at the first NUL
            // and so takes the first id.
            const std::string hw = ids;
            const auto vid = hw.find("VID_"), pid = hw.find("PID_");
            // "USB\VID_0403&PID_6001" yields "0403" and "6001", the four characters after each
            // tag. An id that starts with another bus name leaves both fields empty.
            if (hw.rfind("USB\\", 0) == 0 && vid != std::string::npos && pid != std::string::npos) {
                p.vid = hw.substr(vid + 4, 4);
                p.pid = hw.substr(pid + 4, 4);
            }
        }
        char maker[256] = {};
        if (SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_MFG, nullptr, reinterpret_cast<BYTE*>(maker),
                                              sizeof maker - 1, nullptr)) {
            p.manufacturer = maker;
        }
        ports.push_back(p);
    }
    SetupDiDestroyDeviceInfoList(set);
    return ports;
}

// The system's map of serial ports, which has every COMn, the ones of
// drivers SetupAPI does not list (and Wine's) among them.
std::vector<std::string> FromDeviceMap() {
    std::vector<std::string> names;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return names;
    }
    for (DWORD i = 0;; ++i) {
        char value[256], data[256];
        // The call overwrites both sizes, so they are set afresh for each value.
        DWORD value_size = sizeof value, data_size = sizeof data - 1, type = 0;
        const LONG got = RegEnumValueA(key, i, value, &value_size, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size);
        if (got == ERROR_NO_MORE_ITEMS) break;
        if (got != ERROR_SUCCESS || type != REG_SZ) continue;
        // Registry strings need not be terminated. The size passed in was one less than the
        // buffer, so this index stays inside it.
        data[data_size] = '\0';
        names.push_back(Text(data));
    }
    RegCloseKey(key);
    return names;
}
#else
// A missing file gives an empty string, which is how a USB device without a serial number ends up
// with an empty field.
std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string Dirname(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Basename(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names come in readdir's order, which is arbitrary, so callers sort. The dot test drops "." and
// ".." along with hidden files.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// The kinds of serial device the kernel names, as pyserial looks for them.
const char* const kKinds[] = {"ttyS", "ttyUSB", "ttyXRUSB", "ttyACM", "ttyAMA", "rfcomm", "ttyAP"};

// At least one digit, and nothing but digits, must follow the prefix: "ttyS0" matches "ttyS",
// while "ttyS" and "ttySAC0" do not. So a name fits at most one of the kinds, and no port is
// listed twice.
bool OfKind(const std::string& name, const std::string& kind) {
    return name.rfind(kind, 0) == 0 && name.size() > kind.size() &&
           name.find_first_not_of("0123456789", kind.size()) == std::string::npos;
}
#endif

}  // namespace

std::vector<PortInfo> ListPorts() {
    std::vector<PortInfo> ports;
#if defined(_WIN32)
    ports = FromSetupApi();
    for (const std::string& name : FromDeviceMap()) {
        // A port found by both sources keeps its fuller SetupAPI entry.
        const bool known = std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.device == name; });
        if (!known) ports.push_back(PortInfo{name, {}, {}, {}, {}, {}, {}, {}});
    }
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return NaturalLess(a.device, b.device); });
#else
    // /dev/serial/by-id: the stable names udev gives USB adapters.
    std::vector<std::pair<std::string, std::string>> by_id;
    for (const std::string& link : Entries("/dev/serial/by-id")) {
        const std::string path = "/dev/serial/by-id/" + link;
        by_id.emplace_back(RealPath(path), path);
    }
    // Sorted by target, then link, so that when two links lead to one device the choice below does
    // not depend on readdir's order.
    std::sort(by_id.begin(), by_id.end());
    const std::vector<std::string> present = Entries("/dev");
    for (const char* kind : kKinds) {
        std::vector<std::string> names;
        for (const std::string& name : present) {
            if (OfKind(name, kind)) names.push_back(name);
        }
        std::sort(names.begin(), names.end(), NaturalLess);
        for (const std::string& name : names) {
            PortInfo p;
            p.device = "/dev/" + name;
            const std::string sys = "/sys/class/tty/" + name + "/device";
            // Empty when the tty has no device link; such a port is still listed, without USB
            // details.
            const std::string device_path = RealPath(sys);
            const std::string subsystem = device_path.empty() ? std::string() : Basename(RealPath(device_path + "/subsystem"));
            // A port of the platform's with no hardware behind it.
            if (subsystem == "platform") continue;
            std::string interface_path;
            // A usb-serial port sits one level below its interface, while for "usb" the device
            // link is the interface itself. From ".../1-2/1-2:1.0/ttyUSB0" this takes
            // ".../1-2/1-2:1.0", and the next Dirname gives ".../1-2", the USB device that holds
            // the ids and strings.
            if (subsystem == "usb-serial") interface_path = Dirname(device_path);
            if (subsystem == "usb") interface_path = device_path;
            if (!interface_path.empty()) {
                const std::string usb = Dirname(interface_path);
                p.vid = ReadLine(usb + "/idVendor");
                p.pid = ReadLine(usb + "/idProduct");
                p.manufacturer = ReadLine(usb + "/manufacturer");
                p.product = ReadLine(usb + "/product");
                p.serial = ReadLine(usb + "/serial");
            }
            for (const auto& [target, link] : by_id) {
                if (target == p.device) {
                    p.by_id = link;
                    break;
                }
            }
            ports.push_back(p);
        }
    }
#endif
    return ports;
}

std::string PortListText(const std::vector<PortInfo>& ports) {
    std::string text;
    const auto field = [&](const std::string& f, char after) {
        for (char c : f) text.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
        text.push_back(after);
    };
    for (const PortInfo& p : ports) {
        // Empty fields still write their separator, so a line has eight columns whatever is known
        // of the port.
        field(p.device, '\t');
        field(p.by_id, '\t');
        field(p.vid, '\t');
        field(p.pid, '\t');
        field(p.manufacturer, '\t');
        field(p.product, '\t');
        field(p.serial, '\t');
        field(p.description, '\n');
    }
    return text;
}

}  // namespace devo232
