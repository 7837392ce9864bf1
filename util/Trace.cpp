#include "util/Trace.h"

#include <iostream>

std::ostream& coutTrace = std::cout;
