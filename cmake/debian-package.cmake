# cpack -G DEB: three packages, one per install component, as Debian splits such a
# project, each one lintian finds nothing wrong with:
#   tessel-tools   (tools)      the programs, their man pages, the service
#   tessel-sim     (simulator)  tessel_sim, its man pages, the example scenarios
#   libtessel-dev  (dev)        buslib's static library, headers and CMake package
set(TESSEL_DEBIAN_RELEASE 1)
set(CPACK_PACKAGE_NAME tessel-tools)
set(CPACK_PACKAGE_VENDOR "Tessel Net tools")
set(CPACK_PACKAGE_CONTACT "Tessel Net tools maintainers <maintainers@tessel.invalid>")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TESSEL_DEBIAN_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Packaged programs without their debugging symbols, as Debian ships them.
set(CPACK_STRIP_FILES ON)
# Maintainer scripts executable and owned by root whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools simulator dev)
# Real run-time dependencies (libc, libstdc++, libcrypto for the simulator) come from
# dpkg-shlibdeps, for each package the files it holds; the -dev package has none.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The first line of each description is its summary.
set(TESSEL_BUS_TEXT [=[
The Tessel Net is a bus of addressable chips (temperature sensors, counters,
A/D converters, switches, branch couplers, battery monitors, SHA-1 EEPROMs)
sharing one data line, reached through a KT139B serial adapter.]=])

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tessel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "console programs and weather station service for Tessel Net buses
${TESSEL_BUS_TEXT}

weather_station logs temperature, wind direction and wind speed for months;
the systemd service tessel-weather@ runs it unattended. weather_report turns
its archive into a web page. bus_scan lists the chips on the bus, and six
test programs exercise one kind of chip each.")
# The services' users are made by systemd-sysusers in the postinst (as debhelper's
# dh_installsysusers depends).
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
# weather_station loads libmosquitto itself, and only for --mqtt, so dpkg-shlibdeps does
# not see it. Recommends, not Depends: apt installs it by default, yet a machine that
# logs without MQTT may leave it (and the TLS libraries it pulls in) out; without it
# --mqtt says so in one line and the station logs on. 1.2 is what the library's
# symbols file names for the newest function used (mosquitto_reconnect_delay_set).
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "libmosquitto1 (>= 1.2)")
# The sqlite3 shell reads the archive as the README shows; the simulator runs the
# programs without hardware.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "sqlite3, tessel-sim")
# Running stations restart on an upgrade and stop on a removal; systemd rereads the unit.
# The files under their control names are copied there by packaging/CMakeLists.txt.
set(TESSEL_MAINTAINER_SCRIPTS_DIR ${PROJECT_BINARY_DIR}/packaging/tessel-tools-control)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${TESSEL_MAINTAINER_SCRIPTS_DIR}/postinst
    ${TESSEL_MAINTAINER_SCRIPTS_DIR}/prerm
    ${TESSEL_MAINTAINER_SCRIPTS_DIR}/postrm)

set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME tessel-sim)
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_SIMULATOR_DESCRIPTION "simulator of a KT139B adapter and a Tessel Net bus
${TESSEL_BUS_TEXT}

tessel_sim simulates the adapter and the chips on a pseudo-terminal, byte for
byte and slot for slot, so that the Tessel Net tools run without hardware.
Example scenarios come with it.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtessel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "library for programs that use a Tessel Net bus (development files)
${TESSEL_BUS_TEXT}

buslib reaches the bus through the adapter: search, selection, check codes and
one driver per kind of chip, with no heap and no exceptions. This package holds
the static library, its headers and its CMake package: find_package(tessel)
gives the target tessel::buslib.")

include(CPack)
