# Debian package with CPack: from the build directory,
#   cpack -G DEB            (or: cmake --build . --target package)
# gives callhaven_<version>-1_<arch>.deb with everything that cmake --install
# installs (cmake/install.cmake), under the prefix /usr.

# The package version follows the one the program prints ("0.2-trunk" gives
# 0.2~trunk, which sorts before a release 0.2).
string(REPLACE "-" "~" callhaven_package_version "${callhaven_version}")

set(CALLHAVEN_PACKAGE_MAINTAINER
  "callhaven maintainers <maintainers@users.noreply.c-seed-e44e1149.example>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME callhaven)
set(CPACK_PACKAGE_VERSION ${callhaven_package_version})
set(CPACK_PACKAGE_CONTACT ${CALLHAVEN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VoIP call recorder writing one capture file per SIP call")
set(CPACK_PACKAGE_DESCRIPTION
"callhaven reads packets live from a network interface or from a capture
file through libpcap, follows SIP calls over UDP by their Call-ID, learns
each call's media endpoints from SDP, and writes every packet of a recorded
call (SIP, RTP, RTCP, RTP telephone events, T.38 UDPTL) into one pcap file
per call, in a day and hour tree under /var/spool/callhaven.
.
The systemd template unit callhaven@.service runs one recorder per
interface: systemctl enable --now callhaven@eth0
.
callhaven-web serves the calls of the call index, read-only, as web pages
(search, SIP ladder, stream plots, downloads) on 127.0.0.1:8060; its unit
callhaven-web.service is not enabled by the package.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CALLHAVEN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: computed by dpkg-shlibdeps (libpcap, the C and C++ libraries).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tshark | wireshark")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
  ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
