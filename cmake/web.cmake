# callhaven-web: the read-only web view of the call index. It has its own
# library and main; the HTTP library stays out of the recorder (callhaven
# links callhaven_core only). The web code uses the core's packet decoder.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
find_package(Threads REQUIRED)

file(GLOB web_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/web/*.cpp)
list(REMOVE_ITEM web_sources ${CMAKE_SOURCE_DIR}/src/web/web_main.cpp)
add_library(callhaven_web STATIC ${web_sources})
target_include_directories(callhaven_web PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(callhaven_web PRIVATE -Wconversion -Wshadow)
target_link_libraries(callhaven_web PUBLIC callhaven_core callhaven_quality PkgConfig::HTTPLIB
  PkgConfig::SQLITE Threads::Threads)

add_executable(callhaven-web ${CMAKE_SOURCE_DIR}/src/web/web_main.cpp)
target_compile_options(callhaven-web PRIVATE -Wconversion -Wshadow)
target_link_libraries(callhaven-web PRIVATE callhaven_web)

# The web tests (tests/web/*_test.cpp) join the one test binary; they run the
# real callhaven-web and read databases through SQLite.
if(TARGET callhaven_tests)
  target_link_libraries(callhaven_tests PRIVATE callhaven_web)
  target_compile_definitions(callhaven_tests PRIVATE
    CALLHAVEN_WEB_BIN="$<TARGET_FILE:callhaven-web>"
    CALLHAVEN_WEB_SHOTS="${CMAKE_BINARY_DIR}/web-screenshots")
  add_dependencies(callhaven_tests callhaven-web)
endif()

# Installed beside callhaven (component "callhaven", so the Debian package
# has it too): the program, its manual, and its unit (not enabled).
install(TARGETS callhaven-web RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT callhaven)
set(callhaven_web_man_source ${CMAKE_SOURCE_DIR}/doc/callhaven-web.1)
if(CALLHAVEN_GZIP)
  set(callhaven_web_man_page ${CMAKE_BINARY_DIR}/doc/callhaven-web.1.gz)
  add_custom_command(OUTPUT ${callhaven_web_man_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
    COMMAND sh -c "\"$1\" -9 -n -c \"$2\" > \"$3\"" gzip
            ${CALLHAVEN_GZIP} ${callhaven_web_man_source} ${callhaven_web_man_page}
    DEPENDS ${callhaven_web_man_source}
    COMMENT "Compressing the manual page of callhaven-web"
    VERBATIM)
  add_custom_target(callhaven_web_manual ALL DEPENDS ${callhaven_web_man_page})
else()
  set(callhaven_web_man_page ${callhaven_web_man_source})
endif()
install(FILES ${callhaven_web_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT callhaven)

install(CODE "set(callhaven_web_unit_template [[${CMAKE_SOURCE_DIR}/packaging/callhaven-web.service.in]])
set(callhaven_web_stage_dir [[${CMAKE_BINARY_DIR}/packaging]])
set(callhaven_web_sbindir [[${CMAKE_INSTALL_SBINDIR}]])
set(callhaven_web_unit_dir [[${CALLHAVEN_SYSTEMD_UNIT_DIR}]])" COMPONENT callhaven)
install(CODE [[
if(NOT IS_ABSOLUTE "${callhaven_web_sbindir}")
  set(callhaven_web_sbindir "${CMAKE_INSTALL_PREFIX}/${callhaven_web_sbindir}")
endif()
if(NOT IS_ABSOLUTE "${callhaven_web_unit_dir}")
  set(callhaven_web_unit_dir "${CMAKE_INSTALL_PREFIX}/${callhaven_web_unit_dir}")
endif()
set(CALLHAVEN_WEB_PATH "${callhaven_web_sbindir}/callhaven-web")
string(MD5 callhaven_web_destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}|web")
set(callhaven_web_staged "${callhaven_web_stage_dir}/${callhaven_web_destination}/callhaven-web.service")
configure_file("${callhaven_web_unit_template}" "${callhaven_web_staged}" @ONLY)
file(INSTALL DESTINATION "${callhaven_web_unit_dir}" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES "${callhaven_web_staged}")
file(REMOVE_RECURSE "${callhaven_web_stage_dir}/${callhaven_web_destination}")
]] COMPONENT callhaven)

# The fuzz target of the call file reader and the drawings (clang, with the
# other fuzz targets): its code again, with coverage for the fuzzer.
if(CALLHAVEN_FUZZ)
  add_library(callhaven_web_fuzz STATIC
    ${CMAKE_SOURCE_DIR}/src/web/call_reader.cpp ${CMAKE_SOURCE_DIR}/src/web/ladder_svg.cpp
    ${CMAKE_SOURCE_DIR}/src/web/stream_plot.cpp ${CMAKE_SOURCE_DIR}/src/web/text_escape.cpp
    ${quality_sources})
  target_link_libraries(callhaven_web_fuzz PUBLIC callhaven_fuzz_core)
  add_executable(web_call_fuzz ${CMAKE_SOURCE_DIR}/fuzz/web_call_fuzz.cpp)
  target_link_libraries(web_call_fuzz PRIVATE callhaven_web_fuzz)
  target_link_options(web_call_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  if(BUILD_TESTING)
    set(corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/web_call)
    add_test(NAME fuzz_web_call_corpus
      COMMAND bash ${CMAKE_SOURCE_DIR}/fuzz/run_fuzz.sh $<TARGET_FILE:web_call_fuzz> ${corpus} 0
              ${CMAKE_BINARY_DIR}/fuzz-work)
    add_test(NAME fuzz_web_call_run
      COMMAND bash ${CMAKE_SOURCE_DIR}/fuzz/run_fuzz.sh $<TARGET_FILE:web_call_fuzz> ${corpus}
              ${CALLHAVEN_FUZZ_SECONDS} ${CMAKE_BINARY_DIR}/fuzz-work)
    set_tests_properties(fuzz_web_call_corpus fuzz_web_call_run PROPERTIES TIMEOUT 600)
  endif()
endif()
