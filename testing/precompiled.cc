// Holder of the test binaries' shared precompiled header (see
// varno_test_headers in cmake/varno.cmake); it runs nothing.
int main() { return 0; }
