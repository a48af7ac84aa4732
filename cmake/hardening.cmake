# Release builds (everything but Debug) are hardened as Debian hardens its packages:
# fortified string and memory calls, stack protector, read-only relocations bound at
# start, position-independent executables. Sanitizer builds leave out the fortified
# calls, which hide errors from AddressSanitizer.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

set(not_debug $<NOT:$<CONFIG:Debug>>)
add_compile_options($<${not_debug}:-fstack-protector-strong>)
if(NOT TESSEL_SANITIZE)
  # _FORTIFY_SOURCE needs the optimiser; Debug builds have none. -U first: a toolchain
  # that already defines it would warn of a redefinition.
  add_compile_options($<${not_debug}:-U_FORTIFY_SOURCE> $<${not_debug}:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options($<${not_debug}:LINKER:-z,relro,-z,now>)
unset(not_debug)
