// The shared library is assembled from static archives; CMake wants one source of its own.
