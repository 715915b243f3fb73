#include "services/known_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qv::NameSet;

// At each place the longest name wins, whatever order the names came in, and that holds with the
// many thousands of names of one first letter that a large batch brings.
TEST(NameSet, LongestNameFirstInAnyOrderOfAdding) {
  const std::string shorter = "/srv/ab/holiday";
  const std::string longer = "/srv/ab/holiday.janedoe";
  const std::string text = "/srv/ab/holiday.janedoe and Holiday.JaneDoe and holiday and /srv/ab/holiday";
  const std::string scrubbed = "<path> and <name> and <name> and <path>";
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    int crowd;  // names of the same first letters added before them
  };
  const Case cases[] = {
      {"shorter first", {shorter, longer}, 0},
      {"longer first", {longer, shorter}, 0},
      {"shorter first in a crowd", {shorter, longer}, 5000},
      {"longer first in a crowd", {longer, shorter}, 5000},
  };
  for (const auto& c : cases) {
    NameSet names;
    for (int i = 0; i < c.crowd; ++i) names.add_path("/srv/ab/h" + std::to_string(100000 + i) + "x.jpg");
    for (const auto& p : c.paths) names.add_path(p);
    EXPECT_EQ(names.scrub(text), scrubbed) << c.what;
    if (c.crowd) { EXPECT_EQ(names.scrub("see /srv/ab/h100042x.jpg"), "see <path>") << c.what; }
  }
}

}  // namespace
