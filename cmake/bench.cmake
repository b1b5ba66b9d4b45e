# Benchmark tools: the load generator, the libpcap floor and the counting
# allocator. Not part of the tests; bench/run.sh drives them.

add_executable(callhaven_loadgen ${CMAKE_SOURCE_DIR}/bench/loadgen.cpp)
target_link_libraries(callhaven_loadgen PRIVATE PkgConfig::PCAP m)

add_executable(callhaven_floor ${CMAKE_SOURCE_DIR}/bench/floor.cpp)
target_link_libraries(callhaven_floor PRIVATE PkgConfig::PCAP)

add_executable(callhaven_splitter ${CMAKE_SOURCE_DIR}/bench/splitter.cpp)
target_link_libraries(callhaven_splitter PRIVATE PkgConfig::PCAP)

add_library(callhaven_alloc_counter SHARED ${CMAKE_SOURCE_DIR}/bench/alloc_counter.c)
# Built plain: sanitizers and a preloaded allocator do not mix.
target_compile_options(callhaven_alloc_counter PRIVATE -fno-sanitize=all)
target_link_options(callhaven_alloc_counter PRIVATE -fno-sanitize=all)

add_executable(callhaven_attack ${CMAKE_SOURCE_DIR}/bench/attack.cpp)
target_link_libraries(callhaven_attack PRIVATE PkgConfig::PCAP)

# The spool keeper at scale (bench/spool.sh drives it).
add_executable(callhaven_spool_bench ${CMAKE_SOURCE_DIR}/bench/spool_bench.cpp)
target_link_libraries(callhaven_spool_bench PRIVATE callhaven_core)
