# HEP export: the encoder and the sender join the program's library.
file(GLOB hep_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/hep/*.cpp)
find_package(Threads REQUIRED)
target_sources(callhaven_core PRIVATE ${hep_sources})
target_link_libraries(callhaven_core PUBLIC Threads::Threads)
if(TARGET callhaven_fuzz_core)
  target_sources(callhaven_fuzz_core PRIVATE ${hep_sources})
  target_link_libraries(callhaven_fuzz_core PUBLIC Threads::Threads)
endif()

# The collector test's sender: a few messages built by the encoder, sent by
# the sender, for the real collector to store.
if(BUILD_TESTING)
  add_executable(hep_probe ${CMAKE_SOURCE_DIR}/tests/hep/hep_probe.cpp)
  target_link_libraries(hep_probe PRIVATE callhaven_core)
endif()
