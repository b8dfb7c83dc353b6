/*
 * Prints the one line hello and exits with status 0.
 */
#include <cstdio>

int main() { std::puts("hello"); }
