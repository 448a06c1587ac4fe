# The program's own process and the other processes of the machine: the running
# executable, ending chosen processes found under /proc, and programs run from bytes in
# memory.
target_sources(vokari_platform PRIVATE process/processes.cpp process/program_image.cpp)
