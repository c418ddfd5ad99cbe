// A shared library that loads but exports no factory entry.
extern "C" int zorix_test_not_a_server() { return 0; }
