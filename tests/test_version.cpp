// The library's version: the header's numbers, the text the library returns,
// and the project's version they both come from, read from C as well.
#include <gtest/gtest.h>

#include <string>

#include "melvo_version.h"

extern "C" const char *version_text_seen_from_c(void);
extern "C" int version_number_seen_from_c(void);

TEST(Version, TextIsTheHeadersNumbersAndTheProjectsVersion)
{
    const std::string numbers = std::to_string(MELVO_VERSION_MAJOR) + "." + std::to_string(MELVO_VERSION_MINOR) +
                                "." + std::to_string(MELVO_VERSION_PATCH);
    ASSERT_NE(melvo_version(), nullptr);
    EXPECT_EQ(std::string(melvo_version()), numbers);
    EXPECT_EQ(std::string(melvo_version()), MELVO_PROJECT_VERSION);
}

TEST(Version, TextIsOneStaticString)
{
    EXPECT_EQ(melvo_version(), melvo_version());
}

TEST(Version, CProgramSeesTheSameVersion)
{
    EXPECT_STREQ(version_text_seen_from_c(), melvo_version());
    EXPECT_EQ(version_number_seen_from_c(),
              MELVO_VERSION_MAJOR * 10000 + MELVO_VERSION_MINOR * 100 + MELVO_VERSION_PATCH);
}
