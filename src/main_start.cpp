/*
 * Hands the process over to vorn::start, whose result becomes the exit status.
 */
#include "main.h"

int main(int argc, char** argv) { return vorn::start(argc, argv); }
