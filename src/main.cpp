/*
 * Sets the allocator's thresholds before the application runs and returns its status.
 */
#include "app/allocator.h"
#include "startup/startup.h"

int main(int argc, char** argv) {
    tarvo::set_allocator_thresholds();
    return tarvo::run_application(argc, argv);
}
