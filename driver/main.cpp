// Program entry of korvane-cuda and korvane-cuda-boinc.
#include "driver/run.h"
#include "driver/status.h"

int main(int argc, char** argv) {
  line_buffer_stdout();
  return korvane_main(argc, argv);
}
