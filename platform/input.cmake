# Remote-control input: the arithmetic, the injector's interface and its thread; the X11 injector
# lives with the other X11 parts.
target_sources(vokari_platform PRIVATE input/remote_input.cpp input/pointer_report.cpp input/input_worker.cpp)
