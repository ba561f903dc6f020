#include "main/launch.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::launch {
namespace {

TEST(LaunchArguments, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool automation;
    bool help;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {{}, false, false, std::nullopt},
      {{"notes.velmoranotes"}, false, false, "notes.velmoranotes"},
      {{"/tmp/a b/è.velmoranotes"}, false, false, "/tmp/a b/è.velmoranotes"},
      {{"--automation"}, true, false, std::nullopt},
      {{"--automation", "x.velmoranotes"}, true, false, "x.velmoranotes"},
      {{"--help"}, false, true, std::nullopt},
      {{"-h"}, false, true, std::nullopt},
      {{"--", "-dash.velmoranotes"}, false, false, "-dash.velmoranotes"},
      {{"--", "--automation"}, false, false, "--automation"},  // after "--" nothing is an option
      {{"-"}, false, false, "-"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_arguments(c.args);
    ASSERT_TRUE(parsed.ok()) << (c.args.empty() ? "" : c.args[0]) << ": " << parsed.error().text();
    EXPECT_EQ(parsed->automation, c.automation);
    EXPECT_EQ(parsed->help, c.help);
    EXPECT_EQ(parsed->file, c.file);
  }
}

TEST(LaunchArguments, RefusedCommandLines) {
  const std::vector<std::vector<std::string>> refused = {
      {"--verbose"},
      {"-x", "a.velmoranotes"},
      {"a.velmoranotes", "b.velmoranotes"},
      {"a.velmoranotes", "--", "b.velmoranotes"},
      {""},
  };
  for (const auto& args : refused) EXPECT_FALSE(parse_arguments(args).ok()) << args[0];
}

TEST(LaunchApplicationId, OneIdPerDataDirectory) {
  const std::string user = "/home/ada/.local/share/com.velmoranotes.prototype";
  EXPECT_EQ(application_id(user, user), kApplicationId);
  // The same directory written differently is the same instance.
  EXPECT_EQ(application_id("/home/ada/.local/share//com.velmoranotes.prototype/", user), kApplicationId);
  EXPECT_EQ(application_id("/home/ada/.local/./share/com.velmoranotes.prototype", user), kApplicationId);

  const std::string other = application_id("/tmp/run-1/data/com.velmoranotes.prototype", user);
  const std::string third = application_id("/tmp/run-2/data/com.velmoranotes.prototype", user);
  EXPECT_NE(other, kApplicationId);
  EXPECT_NE(other, third);
  EXPECT_EQ(other, application_id("/tmp/run-1/data/com.velmoranotes.prototype", user));  // stable
  // A valid D-Bus name element: letters, digits, '_' and '-', never a leading digit.
  const std::string suffix = other.substr(std::string(kApplicationId).size());
  ASSERT_GE(suffix.size(), 3u);
  EXPECT_EQ(suffix[0], '.');
  EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(suffix[1])));
  for (char c : suffix.substr(1)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << other;
  EXPECT_LE(other.size(), 255u);
}

TEST(LaunchPending, LatestFileWinsAndIsTakenOnce) {
  Pending pending;
  EXPECT_FALSE(pending.waiting());
  EXPECT_EQ(pending.take(), std::nullopt);
  pending.put("/a.velmoranotes");
  pending.put("/b.velmoranotes");
  EXPECT_TRUE(pending.waiting());
  EXPECT_EQ(pending.take(), "/b.velmoranotes");
  EXPECT_FALSE(pending.waiting());
  EXPECT_EQ(pending.take(), std::nullopt);
}

TEST(LaunchPending, ConcurrentHandOversLeaveOneFile) {
  Pending pending;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { pending.put("/f" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  const auto taken = pending.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->rfind("/f", 0), 0u);
  EXPECT_FALSE(pending.take().has_value());
}

}  // namespace
}  // namespace velmora::launch
