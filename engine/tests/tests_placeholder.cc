// Test kinds are added to engine_tests as they are written.
