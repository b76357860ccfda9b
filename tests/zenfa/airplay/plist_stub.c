/* A property-list library that lacks most functions: the binding must load it, report
   success and never call a slot it could not fill. */
#include <stdlib.h>
void* plist_new_dict(void) { return malloc(1); }
void plist_free(void* p) { free(p); }
