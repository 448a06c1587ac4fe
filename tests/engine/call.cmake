if(TARGET vokari_call)
  vokari_test(call_engine_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/call_records_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/call_loop_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/call_thread_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/call_messages_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/room_control_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/room_control_fakes_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/admission_fakes_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/microphone_fakes_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/media_room_fakes_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/data_path_fakes_test.cpp
    DEPS vokari_call
    LABELS engine
    TIMEOUT 120)
endif()
if(TARGET vokari_call AND TARGET vokari_signal_server)
  vokari_test(call_admission_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/call_admission_test.cpp
    DEPS vokari_call vokari_signal_server
    LABELS engine
    TIMEOUT 180)
endif()
if(TARGET vokari_call)
  vokari_test(call_files_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/call_files_test.cpp
    DEPS vokari_call
    LABELS engine
    TIMEOUT 120)
  # The test sees every fsync the program makes (the test defines the wrapper).
  target_link_options(call_files_test PRIVATE "LINKER:--wrap=fsync")
endif()
if(TARGET vokari_call)
  vokari_test(call_statistics_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/call_statistics_test.cpp
    DEPS vokari_call
    LABELS engine
    TIMEOUT 120)
endif()
if(TARGET vokari_call)
  vokari_test(sharing_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/sharing_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/sharing_fakes_test.cpp
    DEPS vokari_call
    LABELS engine
    TIMEOUT 60)
endif()
if(TARGET vokari_call AND TARGET vokari_platform_x11)
  vokari_test(remote_control_display_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/remote_control_display_test.cpp
    DEPS vokari_call vokari_platform_x11_input X11::X11 X11::Xtst
    LABELS display
    TIMEOUT 120)
endif()
# Calls with sound through the Go test media server.
if(TARGET vokari_call AND TARGET vokari_signal_server AND TARGET vokari_test_support)
  vokari_test(call_media_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/call_media_test.cpp
    DEPS vokari_call vokari_signal_server vokari_test_support
    ENV "VOKARI_MEDIA_SERVER=${VOKARI_MEDIA_SERVER}"
    LABELS engine
    TIMEOUT 300)
  if(TARGET media_server)
    add_dependencies(call_media_test media_server)
  endif()
  # Shared sound between two engines, over a private PulseAudio.
  vokari_test(shared_sound_call_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/shared_sound_call_test.cpp
    DEPS vokari_call vokari_signal_server vokari_test_support vokari_pulse_fixture
    ENV "VOKARI_MEDIA_SERVER=${VOKARI_MEDIA_SERVER}"
    LABELS engine
    TIMEOUT 300)
  if(TARGET media_server)
    add_dependencies(shared_sound_call_test media_server)
  endif()
endif()
# People joining and leaving while chat and files flow, with the processor loaded beside it.
if(TARGET vokari_call AND TARGET vokari_signal_server AND TARGET vokari_test_support)
  vokari_test(churn_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/churn_test.cpp
    DEPS vokari_call vokari_signal_server vokari_test_support
    ENV "VOKARI_MEDIA_SERVER=${VOKARI_MEDIA_SERVER}"
    LABELS slow
    TIMEOUT 300)
  if(TARGET media_server)
    add_dependencies(churn_test media_server)
  endif()
endif()
