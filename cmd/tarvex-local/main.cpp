/*
 * Hands the process arguments to the application and returns its exit code.
 */
#include "cmd/tarvex-local/app.h"

int main(int argc, char** argv) { return tarvex::app::Main(argc, argv); }
