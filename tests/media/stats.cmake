# Statistics: the report JSON written from the library's statistics objects and the
# completion of a request (no connection), and statistics requested from the senders and
# receivers of a live loopback call.
find_package(nlohmann_json 3.10 REQUIRED)

vokari_test(stats_json_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stats_json_test.cpp ${CMAKE_CURRENT_LIST_DIR}/stats_request_test.cpp
  DEPS vokari_media vokari_stats
  LABELS stats)
# GCC 12.2 at -O2 miscompiles this program's one unit through its mod-ref analysis: in
# StatsRequest.ReleasedUnansweredIsCancelled the callback moves the error's message out of
# its by-value argument, and the argument's destructor then frees the pointer it read before
# the string's move constructor ran (a double free of the moved message). ASan, UBSan and
# valgrind find nothing in the source; -fno-ipa-modref alone makes the code right.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(stats_json_test PRIVATE -fno-ipa-modref)
endif()

vokari_test(stats_live_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stats_live_test.cpp
  DEPS vokari_media vokari_stats nlohmann_json::nlohmann_json
  LABELS stats
  TIMEOUT 300)
