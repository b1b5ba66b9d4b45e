# The generator of the capture that the Wireshark interoperation test reads.
if(BUILD_TESTING AND TARGET callhaven_test_support)
  add_executable(make_interop_calls ${CMAKE_SOURCE_DIR}/tests/interop/make_interop_calls.cpp)
  target_link_libraries(make_interop_calls PRIVATE callhaven_test_support)
endif()
