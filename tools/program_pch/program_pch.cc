// The program that carries the precompiled header the command-line programs
// and benchmarks share (see tools/program_pch/CMakeLists.txt); it does
// nothing itself.
int main() { return 0; }
