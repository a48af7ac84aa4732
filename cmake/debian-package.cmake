# cpack -G DEB: the programs, the simulator, man pages, the library and the service,
# as a package lintian finds nothing wrong with.
set(TESSEL_DEBIAN_RELEASE 1)
set(CPACK_PACKAGE_NAME tessel-tools)
set(CPACK_PACKAGE_VENDOR "Tessel Net tools")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tools, library and simulator for Tessel Net buses")
set(CPACK_PACKAGE_DESCRIPTION [=[
The Tessel Net is a bus of addressable chips (temperature sensors, counters,
A/D converters, switches, branch couplers, battery monitors, SHA-1 EEPROMs)
sharing one data line, reached through a KT139B serial adapter.

weather_station logs temperature, wind direction and wind speed for months;
the systemd service tessel-weather@ runs it unattended. bus_scan lists the
chips on the bus, and six test programs exercise one kind of chip each.
tessel_sim simulates the adapter and the chips on a pseudo-terminal, with
example scenarios, so that everything runs without hardware. The buslib
static library, its headers and its CMake package let other programs use
the bus.]=])
set(CPACK_PACKAGE_CONTACT "Tessel Net tools maintainers <maintainers@tessel.invalid>")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TESSEL_DEBIAN_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Real run-time dependencies (libc, libstdc++, libcrypto for the simulator) come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# weather_station loads libmosquitto itself, and only for --mqtt, so dpkg-shlibdeps does
# not see it. Recommends, not Depends: apt installs it by default, yet a machine that
# logs without MQTT may leave it (and the TLS libraries it pulls in) out; without it
# --mqtt says so in one line and the station logs on. 1.2 is what the library's
# symbols file names for the newest function used (mosquitto_reconnect_delay_set).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libmosquitto1 (>= 1.2)")
# The sqlite3 shell reads the archive as the README shows; nothing here needs it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sqlite3")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Packaged programs without their debugging symbols, as Debian ships them.
set(CPACK_STRIP_FILES ON)
include(CPack)
