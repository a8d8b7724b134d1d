# Native Linux build: libpadlink.so, the simulator, drivers, tools and tests.
file(GLOB PADLINK_POSIX_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/posix/*.cpp)
add_library(padlink_posix STATIC ${PADLINK_POSIX_SOURCES})
target_link_libraries(padlink_posix PUBLIC padlink_core ${CMAKE_DL_LIBS})

# The shared library exports only the PP_ functions.
add_library(padlink SHARED ${PADLINK_CORE_SOURCES} ${PADLINK_POSIX_SOURCES})
target_include_directories(padlink PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(padlink PRIVATE PADLINK_BUILD)
target_compile_options(padlink PRIVATE -fno-rtti)
set_target_properties(padlink PROPERTIES CXX_VISIBILITY_PRESET hidden
                      VISIBILITY_INLINES_HIDDEN ON
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_libraries(padlink PRIVATE ${CMAKE_DL_LIBS})
target_link_options(padlink PRIVATE -Wl,--no-undefined)

foreach(dir sim drivers tools bench fuzz)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()

if(PADLINK_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
