# Install folders. The library goes to the multiarch folder (lib/x86_64-linux-gnu on
# Debian) under any prefix, as Debian's own packages and its find_package search
# expect, so cmake --install and the package agree.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(multiarch_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE})
  # A cache from before the library moved holds GNUInstallDirs' plain "lib"; a
  # CMAKE_INSTALL_LIBDIR given on the first configure is the user's and stays.
  if(NOT DEFINED CACHE{TESSEL_LIBDIR_SETTLED} AND DEFINED CACHE{CMAKE_INSTALL_BINDIR}
     AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
    set(CMAKE_INSTALL_LIBDIR ${multiarch_libdir} CACHE PATH "Object code libraries" FORCE)
  endif()
  set(CMAKE_INSTALL_LIBDIR ${multiarch_libdir} CACHE PATH "Object code libraries")
  set(TESSEL_LIBDIR_SETTLED ON CACHE INTERNAL "CMAKE_INSTALL_LIBDIR chosen by this project")
  unset(multiarch_libdir)
endif()
include(GNUInstallDirs)

# systemd's folder for units that packages ship, under the prefix; systemd reads
# /usr/lib/systemd/system and /usr/local/lib/systemd/system.
set(TESSEL_SYSTEMD_UNITDIR lib/systemd/system CACHE PATH
    "Folder of the systemd units, relative to the prefix or absolute")
# The documentation folders of the packages: copyright and changelog in each, the
# example scenarios with the simulator.
set(TESSEL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tessel-tools)
set(TESSEL_SIM_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tessel-sim)
set(TESSEL_DEV_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/libtessel-dev)
