// The machine identity: the id file and its first creation under racing callers,
// the machine name, and the key order of the answer.
#include "services/machine_identity.h"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "bridge/bridge.h"
#include "core/fs.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::ScopedHome;
using testing::TempDir;

// Accepts the form of a newly made id: 36 characters, dashes at 8, 13, 18 and 23, lower-case
// hexadecimal elsewhere. It is stricter than the check on a stored id, which also takes upper case
// and other versions.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  // Character 14 opens the third group and holds the version, 4. Character 19 opens the fourth and
  // holds the variant, one of 8, 9, a or b.
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

TEST(MachineIdentity, CreatedOnceThenRead) {
  TempDir home;
  // Points the home folder at the temporary one, so the test doesn't touch the user's own id file.
  ScopedHome h(home.path());
  const fs::path file = home / ".quorvane-machine-id";
  const std::string id = load_or_create_machine_id();
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  EXPECT_EQ(read_file(file).value_or(""), id);  // no line end
  EXPECT_EQ(load_or_create_machine_id(), id);
  EXPECT_EQ(testing::names_in(home.path()), std::vector<std::string>{".quorvane-machine-id"});  // no work file left
}

TEST(MachineIdentity, StoredText) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> id;  // none: replaced by a new UUID
  };
  // The ideographic space is a literal of its own, since \x takes every hexadecimal digit that
  // follows: joined, "\x801B4E28BA" would be read as one escape.
  const std::vector<Case> cases = {
      {"trimmed", "  1b4e28ba-2fa1-41d2-883f-0016d3cca427\n", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
      {"Unicode white space",
       "\xE3\x80\x80"
       "1B4E28BA-2FA1-11D2-883F-0016D3CCA427\xC2\xA0\r\n",
       "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"},
      // Text that is no machine id is never sent: a name typed by hand, a file linked in its place.
      {"a name", "  abc\n", std::nullopt},
      {"a person's name", "Jane O'Brien's laptop", std::nullopt},
      {"a token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", std::nullopt},
      {"a UUID with more", "1b4e28ba-2fa1-41d2-883f-0016d3cca427 jane", std::nullopt},
      {"a UUID without its dashes", "1b4e28ba2fa141d2883f0016d3cca427", std::nullopt},
      {"not hexadecimal", "1b4e28ba-2fa1-41d2-883f-0016d3cca42g", std::nullopt},
      {"only white space", " \t\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "ab\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedHome h(home.path());
    const fs::path file = home / ".quorvane-machine-id";
    testing::write(file, c.content);
    const std::string id = load_or_create_machine_id();
    // A usable id is trimmed in the answer alone, and the file keeps its white space. Anything
    // else is replaced on disk, so the next call reads the new id.
    if (c.id) {
      EXPECT_EQ(id, *c.id);
      EXPECT_EQ(read_file(file).value_or(""), c.content);  // not rewritten
    } else {
      EXPECT_TRUE(is_uuid_v4(id)) << id;
      EXPECT_EQ(read_file(file).value_or(""), id);
    }
  }
}

TEST(MachineIdentity, RacingFirstCallsGetOneId) {
  // Each round starts from an empty home, as the race exists just while there is no id file.
  for (int round = 0; round < 5; ++round) {
    TempDir home;
    ScopedHome h(home.path());
    constexpr int kThreads = 8;
    // Holds the threads until all eight have arrived, so that their first calls overlap. Each
    // thread writes its own element of ids, which needs no lock.
    std::barrier start(kThreads);
    std::vector<std::string> ids(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        start.arrive_and_wait();
        ids[t] = get_machine_identity().machine_id;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    // The shared answer must also be the stored one; otherwise the callers would agree now and get
    // another id later.
    EXPECT_EQ(read_file(home / ".quorvane-machine-id").value_or(""), ids[0]);
  }
}

TEST(MachineIdentity, UnwritableHomeStillAnswers) {
  TempDir dir;
  testing::write(dir / "plain", "a file, not a folder");
  // The home is a regular file, so no id file can be created under it.
  ScopedHome h(dir / "plain");
  const std::string a = load_or_create_machine_id();
  EXPECT_TRUE(is_uuid_v4(a));
  EXPECT_NE(load_or_create_machine_id(), a);  // not stored: the next call makes another
}

TEST(MachineIdentity, Name) {
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    // An empty optional means that the variable isn't set, which differs from set but empty: an
    // empty COMPUTERNAME is the answer, while an empty system name falls through to "Desktop PC".
    O computername, hostname, system;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"COMPUTERNAME first", "PC-1", "host-1", "sys", "PC-1"},
      {"HOSTNAME next", O{}, "host-1", "sys", "host-1"},
      {"set but empty, used as it is", "", "host-1", "sys", ""},
      {"not UTF-8 is passed over", std::string("\xFF"), "host-1", "sys", "host-1"},
      {"the system's host name", O{}, O{}, "sys", "sys"},
      {"an empty system name is passed over", O{}, O{}, "", "Desktop PC"},
      {"nothing", O{}, O{}, O{}, "Desktop PC"},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_name_from(c.computername, c.hostname, c.system), c.expected) << c.name;
}

TEST(MachineIdentity, AnswerKeepsItsKeyOrder) {
  // Compares text, not parsed JSON, because equality of parsed objects would not show the order of
  // the keys.
  EXPECT_EQ(serialize_machine_info({"id-1", "Box"}), R"({"machine_id":"id-1","machine_name":"Box"})");
  TempDir home;
  ScopedHome h(home.path());
  testing::write(home / ".quorvane-machine-id", "0000000a-0000-4000-8000-00000000000b");
  setenv("COMPUTERNAME", "Aa", 1);
  auto r = dispatch_sync(nullptr, "get_machine_info", json::object());
  // Unset before the first assertion, since a failed ASSERT returns at once and would leave the
  // variable to later tests.
  unsetenv("COMPUTERNAME");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.wire_text(), R"({"machine_id":"0000000a-0000-4000-8000-00000000000b","machine_name":"Aa"})");
}

}  // namespace
}  // namespace qv
