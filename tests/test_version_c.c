/* The version header from a C11 translation unit, as a C client includes it. */
#include "melvo_version.h"

const char *version_text_seen_from_c(void);
int version_number_seen_from_c(void);

const char *version_text_seen_from_c(void)
{
    return melvo_version();
}

int version_number_seen_from_c(void)
{
    return MELVO_VERSION_MAJOR * 10000 + MELVO_VERSION_MINOR * 100 + MELVO_VERSION_PATCH;
}
