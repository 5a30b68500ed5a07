// The public headers, used, in every C++ standard from 11: built with -pedantic -Werror.
#include "zarazoz232.h"
#include "devo232.h"
#include "zarazoz232_ports.h"

int use_headers(void);
int use_headers(void) {
    ZarazozText t = zarazoz_text_from("1230211AA", 9);
    ZarazozMessage m = {};
    m.length = DEVO232_DATA_BITS_8 - 8;
    return (int)t.size + m.length + (int)zarazoz::PortNameFor(zarazoz::SelectorFor(1)).size();
}
