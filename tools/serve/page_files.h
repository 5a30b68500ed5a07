// The bus monitor's page: its files, made part of the binary at build
// time, so that an installed serve needs nothing beside it.
#pragma once

#include <string_view>

namespace zarazoz::serve {

struct PageFile {
    const char* path;  // "/index.html"
    const char* type;  // "text/html; charset=utf-8"
    std::string_view body;
};

// nullptr when the page has no such file.
const PageFile* FindPageFile(std::string_view path);

}  // namespace zarazoz::serve
