if(TARGET vokari_share)
  vokari_test(share_sender_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_sender_test.cpp ${CMAKE_CURRENT_LIST_DIR}/share_output_test.cpp
    DEPS vokari_share
    LABELS share
    TIMEOUT 120)
  find_package(X11 REQUIRED)
  vokari_test(share_window_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_window_test.cpp
    DEPS vokari_share vokari_platform_x11 X11::X11
    LABELS display
    TIMEOUT 120)
endif()
if(TARGET vokari_share AND TARGET vokari_call)
  vokari_test(share_links_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_links_test.cpp
    DEPS vokari_share vokari_call
    LABELS share
    TIMEOUT 60)
endif()
# Sharing end to end through the test media server, on a private Xvfb with openbox: what
# arrives (sfu), and the memory that twenty shares on each encoder path hold (slow).
if(TARGET vokari_share AND TARGET vokari_signal_server AND TARGET vokari_test_support)
  find_package(X11 REQUIRED)
  # The sharer over poor uplinks and chat beside a crawling file, through the server's
  # shaped relay (slow: a couple of minutes; VOKARI_IMPAIRED_SECONDS=120 for the long run).
  foreach(program "share_call_test;sfu;300" "share_memory_test;slow;600" "impaired_link_test;slow;600")
    list(GET program 0 name)
    list(GET program 1 label)
    list(GET program 2 limit)
    vokari_test(${name}
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp
      DEPS vokari_share vokari_call vokari_signal_server vokari_test_support X11::X11
      ENV "VOKARI_MEDIA_SERVER=${VOKARI_MEDIA_SERVER}"
      LABELS ${label}
      TIMEOUT ${limit})
    if(TARGET media_server)
      add_dependencies(${name} media_server)
    endif()
  endforeach()
endif()
