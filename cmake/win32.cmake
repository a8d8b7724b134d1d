# 32-bit Windows build: padlink.dll with stdcall exports at the ordinals of
# src/connection/padlink.def, its import library, and the Wine test programs.
#
# Configure with the cross toolchain:
#   cmake -S . -B build/win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake

# Script step (cmake -P this file): writes linker/padlink_stdcall.def with
# the decorated names and makes libpadlink.dll.a from it.
if(PADLINK_IMPLIB_STEP)
  string(REPLACE "|" ";" objects "${OBJECTS}")
  list(FILTER objects INCLUDE REGEX "\\.obj$")
  execute_process(COMMAND ${NM} -g --defined-only ${objects}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on the DLL objects")
  endif()
  file(STRINGS ${DEF} def_lines)
  set(out "; stdcall spellings of the exports, for the import library\nLIBRARY padlink.dll\nEXPORTS\n")
  foreach(line IN LISTS def_lines)
    if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)")
      set(name ${CMAKE_MATCH_1})
      set(ordinal ${CMAKE_MATCH_2})
      if(NOT symbols MATCHES " T _${name}@([0-9]+)")
        message(FATAL_ERROR "no stdcall symbol for export ${name}")
      endif()
      string(APPEND out "    ${name}@${CMAKE_MATCH_1} @${ordinal}\n")
    endif()
  endforeach()
  file(WRITE ${WORKDIR}/linker/padlink_stdcall.def "${out}")
  # Relative paths keep the build folder out of the library's member names.
  execute_process(COMMAND ${DLLTOOL} --kill-at -D padlink.dll -d linker/padlink_stdcall.def
                          -l libpadlink.dll.a
                  WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dlltool failed")
  endif()
  return()
endif()

enable_language(RC)

# The DLL is built from the core sources directly so that they get the
# DLL's flags; the generic static core is not needed here.
set_target_properties(padlink_core padlink_objects PROPERTIES EXCLUDE_FROM_ALL ON)

# Callers guarantee only 4-byte stack alignment; the runtime is linked in
# statically so that the DLL needs nothing but system DLLs. The hardening
# options come from cmake/hardening.cmake.
set(PADLINK_WIN32_COMPILE_OPTIONS -O2 -mincoming-stack-boundary=2 -fno-exceptions -fno-rtti
                                  ${PADLINK_HARDENING_COMPILE_OPTIONS})
set(PADLINK_WIN32_LINK_OPTIONS -static -static-libgcc -static-libstdc++
                               ${PADLINK_HARDENING_LINK_OPTIONS})

set(PADLINK_DEF ${CMAKE_SOURCE_DIR}/src/connection/padlink.def)
file(GLOB PADLINK_WIN32_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/win32/*.cpp)
set(PADLINK_RC ${CMAKE_SOURCE_DIR}/src/platform/win32/padlink.rc)
# The resource compiler's preprocessor loses quotes given on its command
# line, so the version numbers reach padlink.rc through a generated header.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/padlink_version.h CONTENT
"#define PADLINK_VER_MAJOR ${PROJECT_VERSION_MAJOR}
#define PADLINK_VER_MINOR ${PROJECT_VERSION_MINOR}
#define PADLINK_VER_PATCH ${PROJECT_VERSION_PATCH}
#define PADLINK_VER_TEXT \"${PROJECT_VERSION}\"
")
# Read by the packaging script, so that the bundles are named from here.
file(WRITE ${CMAKE_BINARY_DIR}/padlink-version.txt "${PROJECT_VERSION}\n")
set_source_files_properties(${PADLINK_RC} PROPERTIES
  INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/generated
  OBJECT_DEPENDS ${CMAKE_BINARY_DIR}/generated/padlink_version.h)

add_library(padlink SHARED ${PADLINK_CORE_SOURCES} ${PADLINK_WIN32_SOURCES} ${PADLINK_RC})
target_include_directories(padlink PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(padlink PRIVATE PADLINK_BUILD)
target_compile_options(padlink PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${PADLINK_WIN32_COMPILE_OPTIONS}>)
# The .def file fixes ordinals and names; --kill-at drops the @N of the
# stdcall names, stdcall fixup binds the plain names of the .def to them.
target_link_options(padlink PRIVATE ${PADLINK_WIN32_LINK_OPTIONS} -s
                    ${PADLINK_DEF} -Wl,--kill-at -Wl,--enable-stdcall-fixup)
set_target_properties(padlink PROPERTIES
  PREFIX "" OUTPUT_NAME padlink SUFFIX ".dll"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linker
  LINK_DEPENDS ${PADLINK_DEF})

# Shipped beside the DLL: the .def file and an import library. The import
# library needs the stdcall spellings (PP_iOpen@0 ...) so that callers that
# declare the functions __stdcall link against it; they are taken from the
# DLL's object files, the ordinals from the .def file, and --kill-at makes
# the import by the undecorated name.
find_program(PADLINK_DLLTOOL NAMES i686-w64-mingw32-dlltool dlltool REQUIRED)
find_program(PADLINK_NM NAMES i686-w64-mingw32-nm nm REQUIRED)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/padlink.def ${CMAKE_BINARY_DIR}/libpadlink.dll.a
  COMMAND ${CMAKE_COMMAND} -E copy ${PADLINK_DEF} ${CMAKE_BINARY_DIR}/padlink.def
  COMMAND ${CMAKE_COMMAND} -DPADLINK_IMPLIB_STEP=ON
          -DNM=${PADLINK_NM} -DDLLTOOL=${PADLINK_DLLTOOL} -DDEF=${PADLINK_DEF}
          "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:padlink>,|>"
          -DWORKDIR=${CMAKE_BINARY_DIR}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS padlink ${PADLINK_DEF} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Import library libpadlink.dll.a"
  VERBATIM)
add_custom_target(padlink_implib ALL
  DEPENDS ${CMAKE_BINARY_DIR}/padlink.def ${CMAKE_BINARY_DIR}/libpadlink.dll.a)

# Wine test programs: the client loads padlink.dll at run time and calls it
# by ordinal; the platform checks link the Win32 platform layer directly.
if(PADLINK_TESTS)
  add_executable(padlink_wine_client ${CMAKE_SOURCE_DIR}/tests/wine/padlink_wine_client.cpp)
  target_compile_options(padlink_wine_client PRIVATE ${PADLINK_WIN32_COMPILE_OPTIONS})
  target_link_options(padlink_wine_client PRIVATE ${PADLINK_WIN32_LINK_OPTIONS})
  set_target_properties(padlink_wine_client PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_dependencies(padlink_wine_client padlink)

  add_executable(padlink_wine_platform ${CMAKE_SOURCE_DIR}/tests/wine/platform_checks.cpp
                 ${PADLINK_WIN32_SOURCES})
  target_include_directories(padlink_wine_platform PRIVATE ${CMAKE_SOURCE_DIR}/include
                             ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(padlink_wine_platform PRIVATE ${PADLINK_WIN32_COMPILE_OPTIONS})
  target_link_options(padlink_wine_platform PRIVATE ${PADLINK_WIN32_LINK_OPTIONS})
  set_target_properties(padlink_wine_platform PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

  # An application's view: linked with the import library, not loaded by hand.
  add_executable(padlink_wine_implib ${CMAKE_SOURCE_DIR}/tests/wine/implib_client.c)
  target_include_directories(padlink_wine_implib PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(padlink_wine_implib PRIVATE -O2 -mincoming-stack-boundary=2)
  target_link_options(padlink_wine_implib PRIVATE ${PADLINK_WIN32_LINK_OPTIONS})
  target_link_libraries(padlink_wine_implib PRIVATE ${CMAKE_BINARY_DIR}/libpadlink.dll.a)
  set_target_properties(padlink_wine_implib PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_dependencies(padlink_wine_implib padlink_implib)
endif()

# Substitute driver libraries (only those that are not POSIX-bound).
add_subdirectory(drivers)
