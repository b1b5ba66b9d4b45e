# The collector test's sender: a few messages built by the encoder, sent by
# the sender, for the real collector to store (tests/hep/collector_probe_test.sh).
if(BUILD_TESTING)
  add_executable(hep_probe ${CMAKE_SOURCE_DIR}/tests/hep/hep_probe.cpp)
  target_link_libraries(hep_probe PRIVATE callhaven_core)
endif()
if(TARGET callhaven_fuzz_core)
  target_link_libraries(callhaven_fuzz_core PUBLIC Threads::Threads)
endif()
