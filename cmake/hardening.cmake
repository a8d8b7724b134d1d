# Hardening of the shipped binaries.
#
# Linux (libpadlink.so, padsim, the drivers, the tools): stack protector,
# _FORTIFY_SOURCE=2 in the optimised builds (it needs optimisation, and the
# sanitizer build replaces the checked functions anyway), position-
# independent code, RELRO with immediate binding, a stack that is not
# executable. The sanitizer build keeps its own instrumentation only.
#
# Windows (padlink.dll, the driver DLLs): stack protector with libssp linked
# statically, so that no DLL besides the system's is imported; the image
# may be moved (DYNAMIC_BASE, with its relocation table) and its data is
# not executable (NX_COMPAT). The Windows options are handed to the targets
# through PADLINK_WIN32_COMPILE_OPTIONS / PADLINK_WIN32_LINK_OPTIONS.
if(WIN32)
  set(PADLINK_HARDENING_COMPILE_OPTIONS -fstack-protector-strong)
  # With -static the driver links libssp.a for -fstack-protector-strong.
  set(PADLINK_HARDENING_LINK_OPTIONS -fstack-protector-strong -Wl,--dynamicbase -Wl,--nxcompat)
  return()
endif()

if(PADLINK_SANITIZE)
  return()
endif()
add_compile_options(-fstack-protector-strong)
add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>
                    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
add_link_options(-Wl,-z,relro,-z,now -Wl,-z,noexecstack)
