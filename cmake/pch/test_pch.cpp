// The target that owns the test programs' precompiled header
// (cmake/quillmere.cmake); it has no code of its own.
