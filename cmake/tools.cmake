add_executable(pcap_count ${CMAKE_SOURCE_DIR}/tools/pcap_count.cpp)
target_link_libraries(pcap_count PRIVATE PkgConfig::PCAP)
