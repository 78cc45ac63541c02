// The host of header_names_check.c, compiled as C++ with the C++ interface.
#include "header_names_check.c"
