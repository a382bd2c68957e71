// A target made of other targets' objects (the shared library) or of a precompiled header (the
// tests' shared headers) still needs one source of its own.
