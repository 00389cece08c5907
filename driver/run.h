// The run lifecycle: start-up, the main wait loop, the end of the run.
#pragma once

// The program's main; returns only through the exit paths of the run.
int korvane_main(int argc, char** argv);
// The handler for SIGINT and SIGTERM: sets the flags, nothing else.
void on_stop_signal(int sig);
