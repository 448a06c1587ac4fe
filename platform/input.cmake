# Remote-control input: the arithmetic and the injector's interface; the X11 injector
# lives with the other X11 parts.
target_sources(vokari_platform PRIVATE input/remote_input.cpp input/pointer_report.cpp)
target_link_libraries(vokari_platform PUBLIC vokari_proto)
