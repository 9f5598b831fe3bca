/*
 * Starts the shipped program with default start-up extras, returning run's exit status.
 */
#include "app/linux/app.hpp"

int main(int argc, char** argv) { return zelkin::app::run(argc, argv); }
