# Cross build for Windows with Debian's MinGW-w64, for the toolchain file
# that sets ZARAZOZ_MINGW_ARCH (i686 or x86_64); tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ZARAZOZ_MINGW_ARCH})

# The posix thread model gives std::thread; everything is linked statically.
set(CMAKE_C_COMPILER ${ZARAZOZ_MINGW_ARCH}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZARAZOZ_MINGW_ARCH}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${ZARAZOZ_MINGW_ARCH}-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZARAZOZ_MINGW_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

find_program(ZARAZOZ_WINE wine)
if(ZARAZOZ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZARAZOZ_WINE})
endif()
