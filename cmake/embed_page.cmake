# Writes OUTPUT, a C++ file holding each of FILES (in SOURCE_DIR) as the
# page's file of the same name: cmake -DOUTPUT=... -DSOURCE_DIR=... -DFILES="a;b" -P embed_page.cmake
set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND arrays "const char kFile${index}[] = {\n${bytes}'\\0'};\n")
  string(APPEND table "    {\"/${name}\", \"${type}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by cmake/embed_page.cmake from tools/serve/page: not to be edited.
#include \"page_files.h\"

namespace zarazoz::serve {

namespace {

${arrays}
const PageFile kFiles[] = {
${table}};

}  // namespace

const PageFile* FindPageFile(std::string_view path) {
    for (const PageFile& f : kFiles) {
        if (path == f.path) return &f;
    }
    return nullptr;
}

}  // namespace zarazoz::serve
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
