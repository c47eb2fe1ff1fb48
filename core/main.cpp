/*
 * Entry point that returns 0 at once, hooking nothing and loading no configuration.
 */
#include "core/korvi.h"

extern "C" int main(void) { return 0; }
