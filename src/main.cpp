#include "startup/startup.h"

int main(int argc, char** argv) { return tarvo::run_application(argc, argv); }
