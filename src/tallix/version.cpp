// The library's version at run time: the one of the header it was built from.
#include <tallix/tallix.h>

#include "utils/c_api.h"

static_assert(TALLIX_VERSION_MINOR < 1000 && TALLIX_VERSION_PATCH < 1000,
              "TALLIX_VERSION_NUMBER gives minor and patch three digits each");

TX_API int tallix_version_number(void) { return TALLIX_VERSION_NUMBER; }

TX_API const char* tallix_version_string(void) { return TALLIX_VERSION_STRING; }
