// Program entry of korvane-cuda and korvane-cuda-boinc.
#include "driver/run.h"

int main(int argc, char** argv) { return korvane_main(argc, argv); }
