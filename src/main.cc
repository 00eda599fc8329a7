/*
 * Passes the command line to varnok::app::Main and exits with its result.
 */
#include "app/main.h"

int main(int argc, char** argv) { return varnok::app::Main(argc, argv); }
