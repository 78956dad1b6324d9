#include <cstdio>
int main() { std::fprintf(stderr, "qkrun: not built yet\n"); return 1; }
