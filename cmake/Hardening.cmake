# Debian's usual hardening (dpkg-buildflags' "hardening=+all" on amd64) for optimised Linux builds:
# fortified libc calls, stack protector and stack-clash probes, CET branch protection, full RELRO
# with immediate binding, and position-independent programs.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# _FORTIFY_SOURCE needs the optimiser; glibc warns (an error here) when it is set for -O0.
add_compile_options(
  $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>
  -fstack-protector-strong
  -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  add_compile_options(-fcf-protection)
endif()
add_link_options(LINKER:-z,relro,-z,now)
