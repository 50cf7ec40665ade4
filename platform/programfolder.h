// Where the running program lies: the files shipped beside it (plug-ins, helpers) are found there.
#pragma once

#include <string>

// The folder of the running executable, with a trailing slash; empty when it cannot be told.
std::string ProgramFolder();
