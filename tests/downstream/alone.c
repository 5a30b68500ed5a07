/* The public header included alone, nothing used: no warning either. */
#include "zarazoz232.h"
