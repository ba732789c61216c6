# Debian's usual hardening (dpkg-buildflags' "hardening=+all" on amd64) for Linux builds of every
# build type: stack protector and stack-clash probes, branch protection (CET on x86-64, PAC and BTI
# on aarch64, as dpkg-buildflags gives them on arm64), full RELRO with immediate binding, and position-independent programs; fortified libc calls in the optimised build
# types only. Off for Windows and sanitizer builds.
#
# _FORTIFY_SOURCE goes only to the code that is shipped (ebbwatch_fortify(target...)): in test
# code, GCC 12's fortified wmemcpy inside libstdc++'s std::wstring operator+ warns about a copy that
# cannot happen (alarm_library/tests/linux/platform_linux_test.cpp), which -Werror makes an error.
set(EBBWATCH_FORTIFY_OPTIONS "")
if(EBBWATCH_HARDEN AND NOT WIN32 AND NOT EBBWATCH_SANITIZE)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)

  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    add_compile_options(-fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    add_compile_options(-mbranch-protection=standard)
  endif()
  add_link_options(LINKER:-z,relro,-z,now)
  # It needs the optimiser: glibc warns (an error here) when it is set for -O0.
  set(EBBWATCH_FORTIFY_OPTIONS $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
endif()

# Compiles the given targets' own sources with _FORTIFY_SOURCE where the build is hardened.
function(ebbwatch_fortify)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE ${EBBWATCH_FORTIFY_OPTIONS})
  endforeach()
endfunction()
