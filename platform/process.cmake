# The program's own process and the other processes of the machine: the running
# executable, and ending chosen processes found under /proc.
target_sources(vokari_platform PRIVATE process/processes.cpp)
