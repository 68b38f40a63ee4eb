# Bundling and upload of stored events next to the same work written plainly with SQLite and zlib
# (at 10,000, 100,000 and 1,000,000 stored events), plain nanopb encoding of the same events
# (bench/plain_nanopb.cmake), and the time to drain 100,000 stored events to the loopback
# collector.
if(TARGET analytics AND TARGET quellmark_collector_core)
  find_package(ZLIB REQUIRED)
  add_executable(upload_bench ${CMAKE_CURRENT_LIST_DIR}/upload_bench.cpp)
  target_link_libraries(upload_bench PRIVATE analytics quellmark_collector_core
                        platform_vendor_utilities benchmark::benchmark ZLIB::ZLIB)
  quellmark_link_plain_nanopb(upload_bench)
endif()
