#include "mavo/desktop/startup.h"

int main(int argc, char** argv) { return mavo::desktop::run_mavo(argc, argv); }
