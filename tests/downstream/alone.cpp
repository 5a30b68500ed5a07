// The public header included alone in C++, nothing used: no warning either.
#include "zarazoz232.h"
