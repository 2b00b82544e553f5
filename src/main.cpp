/*
 * Hands the command line to the launcher and returns its exit code.
 */
#include "app/launcher.hpp"

int main(int argc, char** argv) { return orvanta::app::main(argc, argv); }
