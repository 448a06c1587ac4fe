# Sockets: ending a blocking read from another thread.
target_sources(vokari_platform PRIVATE net/socket_interrupt.cpp)
