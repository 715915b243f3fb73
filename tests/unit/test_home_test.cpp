// The suite never touches the files of the user who runs it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

TEST(TestHome, EveryTestProcessHasAHomeOfItsOwn) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(home)) << home;
  EXPECT_NE(std::string(home).find("qvhome-"), std::string::npos) << home;
  if (const passwd* pw = getpwuid(getuid())) {
    EXPECT_NE(std::filesystem::path(home), std::filesystem::path(pw->pw_dir));
  }
}
