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
target_link_libraries(callhaven_web PUBLIC callhaven_core PkgConfig::HTTPLIB PkgConfig::SQLITE
  Threads::Threads)

add_executable(callhaven-web ${CMAKE_SOURCE_DIR}/src/web/web_main.cpp)
target_compile_options(callhaven-web PRIVATE -Wconversion -Wshadow)
target_link_libraries(callhaven-web PRIVATE callhaven_web)

# The web tests (tests/web/*_test.cpp) join the one test binary; they run the
# real callhaven-web and read databases through SQLite.
if(TARGET callhaven_tests)
  target_link_libraries(callhaven_tests PRIVATE callhaven_web)
  target_compile_definitions(callhaven_tests PRIVATE
    CALLHAVEN_WEB_BIN="$<TARGET_FILE:callhaven-web>")
  add_dependencies(callhaven_tests callhaven-web)
endif()
