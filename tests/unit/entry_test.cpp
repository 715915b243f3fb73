#include <gtest/gtest.h>

#include "services/store_install.h"
#include "startup/entry.h"

using qv::wants_mcp_server;

TEST(Entry, ModeChoice) {
  struct Case {
    std::vector<std::string> args;
    bool mcp;
  } cases[] = {
      {{"prog"}, false},
      {{"prog", "--mcp"}, true},
      {{"prog", "--mcp-server"}, true},
      {{"prog", "mcp"}, true},
      {{"mcp"}, true},
      {{"prog", "x", "mcp"}, true},
      {{"prog", "MCP"}, false},
      {{"prog", "--MCP"}, false},
      {{"prog", "--mcp=1"}, false},
      {{"prog", "-mcp"}, false},
      {{"prog", "mcp "}, false},
      {{"prog", " mcp"}, false},
      {{"prog", "--mcp-server2"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(wants_mcp_server(c.args), c.mcp) << joined;
  }
}

TEST(Entry, StoreInstallDecision) {
  using qv::store_install_from;
  struct Case {
    std::optional<std::string> exe;
    bool flatpak;
    std::optional<std::string> snap;
    bool expected;
  } cases[] = {
      {"C:\\Program Files\\WindowsApps\\Quorvane_3.9.9\\quorvane.exe", false, std::nullopt, true},
      {"/opt/APPX/quorvane", false, std::nullopt, true},
      {"/home/u/Quorvane.Quorvane/bin/quorvane", false, std::nullopt, true},
      {"/usr/bin/quorvane", false, std::nullopt, false},
      {std::nullopt, false, std::nullopt, false},
      {"/usr/bin/quorvane", true, std::nullopt, true},
      {std::nullopt, false, std::string("/snap/quorvane/12"), true},
      {"/usr/bin/quorvane", false, std::string(""), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(store_install_from(c.exe, c.flatpak, c.snap), c.expected) << c.exe.value_or("<none>");
}
