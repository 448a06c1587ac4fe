# The call engine proper: the call records, the engine's state, its thread and main loop.
# It reaches local media (mixer, noise reducer, microphone and playout threads) and the
# signalling client; the media room comes in through the seams of call_event.h.
vokari_library(vokari_call
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/call_state.cpp
    ${CMAKE_CURRENT_LIST_DIR}/call_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/connect_signalling.cpp
    ${CMAKE_CURRENT_LIST_DIR}/admission.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media_room.cpp
    ${CMAKE_CURRENT_LIST_DIR}/room_control.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pointer_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sharing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_transfer.cpp
  DEPS vokari_engine vokari_shell vokari_platform vokari_wasapi vokari_apps vokari_picker vokari_mixer vokari_ruido vokari_utils)
