# Native Linux build: libpadlink.so, the simulator, drivers, tools and tests.
file(GLOB PADLINK_POSIX_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/posix/*.cpp)
add_library(padlink_platform OBJECT ${PADLINK_POSIX_SOURCES})
target_link_libraries(padlink_platform PUBLIC padlink_objects)
set_target_properties(padlink_platform PROPERTIES CXX_VISIBILITY_PRESET hidden)

# The core with the real platform, for the integration tests and tools.
add_library(padlink_posix STATIC $<TARGET_OBJECTS:padlink_objects>
                                 $<TARGET_OBJECTS:padlink_platform>)
target_include_directories(padlink_posix PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(padlink_posix PUBLIC PADLINK_BUILD)
target_link_libraries(padlink_posix PUBLIC ${CMAKE_DL_LIBS})

# The shared library exports only the PP_ functions.
add_library(padlink SHARED $<TARGET_OBJECTS:padlink_objects> $<TARGET_OBJECTS:padlink_platform>)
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
