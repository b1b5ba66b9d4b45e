# Installation: cmake --install <build> [--prefix <prefix>], DESTDIR honoured.
#   <prefix>/sbin/callhaven, <prefix>/sbin/callhaven-find
#   <prefix>/share/man/man8/callhaven.8.gz, <prefix>/share/man/man1/callhaven-find.1.gz
#   <prefix>/lib/systemd/system/callhaven@.service
#   /var/spool/callhaven (the program's default spool directory, whatever the prefix)
#   /etc/default/callhaven (the unit's extra options, all commented out)
# The spool directory and the options file are components of their own,
# "spool" and "config", so that
#   cmake --install <build> --prefix ~/opt --component callhaven
# installs the rest without root.
include(GNUInstallDirs)

set(CALLHAVEN_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Directory of the systemd unit, relative to the install prefix or absolute")

install(TARGETS callhaven callhaven-find RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT callhaven)

# The manuals, compressed as Debian and man-db expect them.
find_program(CALLHAVEN_GZIP gzip)
foreach(callhaven_page callhaven.8 callhaven-find.1)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" callhaven_section ${callhaven_page})
  set(callhaven_man_source ${CMAKE_SOURCE_DIR}/doc/${callhaven_page})
  if(CALLHAVEN_GZIP)
    set(callhaven_man_page ${CMAKE_BINARY_DIR}/doc/${callhaven_page}.gz)
    add_custom_command(OUTPUT ${callhaven_man_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
      COMMAND sh -c "\"$1\" -9 -n -c \"$2\" > \"$3\"" gzip
              ${CALLHAVEN_GZIP} ${callhaven_man_source} ${callhaven_man_page}
      DEPENDS ${callhaven_man_source}
      COMMENT "Compressing the manual page ${callhaven_page}"
      VERBATIM)
    string(MAKE_C_IDENTIFIER ${callhaven_page} callhaven_page_id)
    add_custom_target(${callhaven_page_id}_manual ALL DEPENDS ${callhaven_man_page})
  else()
    set(callhaven_man_page ${callhaven_man_source})
  endif()
  install(FILES ${callhaven_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${callhaven_section}
    COMPONENT callhaven)
endforeach()

# The unit names the binary by its installed path, so it is written at install
# time from the prefix then in force (cmake --install --prefix, or CPack's).
install(CODE "set(callhaven_unit_template [[${CMAKE_SOURCE_DIR}/packaging/callhaven@.service.in]])
set(callhaven_unit_stage_dir [[${CMAKE_BINARY_DIR}/packaging]])
set(callhaven_sbindir [[${CMAKE_INSTALL_SBINDIR}]])
set(callhaven_unit_dir [[${CALLHAVEN_SYSTEMD_UNIT_DIR}]])" COMPONENT callhaven)
install(CODE [[
if(NOT IS_ABSOLUTE "${callhaven_sbindir}")
  set(callhaven_sbindir "${CMAKE_INSTALL_PREFIX}/${callhaven_sbindir}")
endif()
if(NOT IS_ABSOLUTE "${callhaven_unit_dir}")
  set(callhaven_unit_dir "${CMAKE_INSTALL_PREFIX}/${callhaven_unit_dir}")
endif()
set(CALLHAVEN_SBIN_PATH "${callhaven_sbindir}/callhaven")
# One staging file per destination, so that installs running side by side
# (the packaging tests) don't take each other's unit.
string(MD5 callhaven_destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(callhaven_unit_staged "${callhaven_unit_stage_dir}/${callhaven_destination}/callhaven@.service")
configure_file("${callhaven_unit_template}" "${callhaven_unit_staged}" @ONLY)
file(INSTALL DESTINATION "${callhaven_unit_dir}" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES "${callhaven_unit_staged}")
file(REMOVE_RECURSE "${callhaven_unit_stage_dir}/${callhaven_destination}")
]] COMPONENT callhaven)

# Call recordings are private to root: rwxr-x---.
install(DIRECTORY DESTINATION /var/spool/callhaven COMPONENT spool
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

# The options that the unit reads (EnvironmentFile=), shipped commented out.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/default/callhaven DESTINATION /etc/default
  COMPONENT config PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
