// The program that carries the precompiled header every test program uses
// (see tests/support/CMakeLists.txt); it does nothing itself.
int main() { return 0; }
