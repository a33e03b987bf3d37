# The hardening Debian builds its packages with, for the native programs: fortified libc
# calls, the stack protector and stack clash protection, position-independent executables,
# and a read-only relocation table bound at start. Not with the sanitizers (they bring
# their own checks and clash with the fortified calls), and not for Windows (MinGW's static
# runtime has no fortified calls).
if(NOT WIN32 AND NOT ZV_SANITIZE)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  # _FORTIFY_SOURCE needs the optimiser; a Debug build would only warn about it.
  add_compile_options(-fstack-protector-strong -fstack-clash-protection
                      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro,-z,now)
endif()
