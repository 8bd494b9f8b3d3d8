// The library's own version, fixed when the library is built, so that a
// program reads the version of the shared library it actually runs with.
#include "melvo_version.h"

#define MELVO_TEXT_OF(x) #x
#define MELVO_TEXT(x) MELVO_TEXT_OF(x)

extern "C" const char *melvo_version(void)
{
    return MELVO_TEXT(MELVO_VERSION_MAJOR) "." MELVO_TEXT(MELVO_VERSION_MINOR) "." MELVO_TEXT(MELVO_VERSION_PATCH);
}
