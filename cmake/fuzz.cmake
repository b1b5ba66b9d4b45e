# libFuzzer targets (clang only): configure with -DCALLHAVEN_FUZZ=ON and
# CC=clang CXX=clang++. With testing on, each target is a CTest test twice:
# its committed corpus once through, and a bounded fuzzing run.
option(CALLHAVEN_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(CALLHAVEN_FUZZ_SECONDS 30 CACHE STRING "Length of each fuzzing run in the tests, in seconds")

if(CALLHAVEN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CALLHAVEN_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  set(fuzz_dir ${CMAKE_SOURCE_DIR}/fuzz)

  # The program's code again, with coverage for the fuzzer.
  add_library(callhaven_fuzz_core STATIC ${core_sources} ${fuzz_dir}/fuzz_world.cpp)
  target_include_directories(callhaven_fuzz_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_compile_definitions(callhaven_fuzz_core PUBLIC ${callhaven_core_definitions})
  target_compile_options(callhaven_fuzz_core PUBLIC
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_libraries(callhaven_fuzz_core PUBLIC PkgConfig::PCAP callhaven_index)

  add_executable(make_seeds ${fuzz_dir}/make_seeds.cpp)
  target_link_libraries(make_seeds PRIVATE callhaven_core)

  foreach(target packet sip_text sequence decode sip_parser tcp_stream sdp_reader offline_reader sip_facts)
    add_executable(${target}_fuzz ${fuzz_dir}/${target}_fuzz.cpp)
    target_link_libraries(${target}_fuzz PRIVATE callhaven_fuzz_core)
    target_link_options(${target}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    if(BUILD_TESTING)
      set(corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${target})
      add_test(NAME fuzz_${target}_corpus
        COMMAND bash ${fuzz_dir}/run_fuzz.sh $<TARGET_FILE:${target}_fuzz> ${corpus} 0
                ${CMAKE_BINARY_DIR}/fuzz-work)
      add_test(NAME fuzz_${target}_run
        COMMAND bash ${fuzz_dir}/run_fuzz.sh $<TARGET_FILE:${target}_fuzz> ${corpus}
                ${CALLHAVEN_FUZZ_SECONDS} ${CMAKE_BINARY_DIR}/fuzz-work)
      set_tests_properties(fuzz_${target}_corpus fuzz_${target}_run PROPERTIES TIMEOUT 600)
    endif()
  endforeach()
endif()
